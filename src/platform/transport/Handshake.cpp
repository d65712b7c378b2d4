// How connections begin: connect requests, their answers and refusals, and the connect
// request and accept of a client.
#include "platform/transport/Handshake.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "platform/transport/PeerConnection.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"

namespace platform::transport {

namespace {

// Forgotten endpoints whose numbering is remembered; the memory is dropped when full.
constexpr std::size_t kMaxRememberedDialects = 4096;
// What one service pass may spend in the owner's answers to new connect requests before the
// others wait for the next pass. A relay's answer to a player of a full server's restart
// queues a notice to each of the others (thousands of small sends), and every pass
// then serves the peers those notices reached, so the slices must be large enough that the
// serving does not outweigh the admitting: measured with 4,096 players at once, slices of
// 5 ms took 87 s to admit them all, 20 ms 30 s and 100 ms 16 s, while without slices (every
// request answered as it is read) thousands of the admitted timed out behind the reads.
constexpr std::int64_t kRaiseShareNs = 100'000'000;
// Within that share the sockets are read again once the answers have taken this long: a
// 4 MB socket buffer holds about 40 ms of a full restart's acks and repeated requests, and
// what it cannot hold is dropped (late accepts, and resends of what had arrived).
constexpr std::int64_t kReadAheadNs = 2'000'000;

// The first ping's sequence of a server's connection, where a forger cannot guess it: the
// pong to one of the pings from there on is the address proof (see NetHostProof.cpp). The
// pings carry start + 1 onwards; a client answers a first ping in 1..16383 only.
std::uint16_t UnguessablePingStart() {
  thread_local std::random_device source;
  std::uniform_int_distribution<int> pick(0, kHalfMaxSequence - 2);
  return static_cast<std::uint16_t>(pick(source));
}

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<Dialect> Handshake::DialectForUnknown(std::span<const std::uint8_t> data,
                                                    const Endpoint& from) const {
  if (!server_) return options_.clientDialect;
  // Numbers that only one dialect would ever send to a server from an unknown endpoint.
  const std::uint8_t number = data[0] & kPropertyMask;
  if (number == 5) return Dialect::V1;  // 1.x ConnectRequest; 2.x Pong
  if (number == 6) return Dialect::V2;  // 2.x ConnectRequest; 1.x ConnectAccept
  if (auto known = recentDialects_.find(from); known != recentDialects_.end()) {
    return known->second;
  }
  switch (number) {
    case 7:  // 1.x Disconnect; 2.x ConnectAccept
      return Dialect::V1;
    case 8:  // 2.x Disconnect; 1.x UnconnectedMessage
      return Dialect::V2;
    case 14:  // 1.x PeerNotFound; 2.x ShutdownOk
      return Dialect::V1;
    case 15:  // 2.x PeerNotFound probe; 1.x InvalidProtocol, 1 byte
      return data.size() > 1 ? Dialect::V2 : Dialect::V1;
    default:
      // Data, acks, pings and the like: either numbering may have sent it.
      return std::nullopt;
  }
}

void Handshake::RememberDialect(const Endpoint& remote, Dialect dialect) {
  if (recentDialects_.size() >= kMaxRememberedDialects) recentDialects_.clear();
  recentDialects_[remote] = dialect;
}

void Handshake::OnConnectRequest(NetPeer* peer, std::span<const std::uint8_t> data,
                                 const Endpoint& from, Dialect dialect) {
  ConnectRequestPacket request;
  switch (ParseConnectRequest(data, request)) {
    case ConnectRequestStatus::Ok:
      break;
    case ConnectRequestStatus::WrongProtocol: {
      stats_.packetsDropped++;
      const std::array<std::uint8_t, 1> answer{
          EncodeProperty(dialect, PacketProperty::InvalidProtocol)};
      return host_.SendRaw(from, answer, nullptr);
    }
    case ConnectRequestStatus::BadAddressSize:
      return host_.BadInput("bad address size", "ConnectRequest.addressSize", from);
    case ConnectRequestStatus::TooShort:
      return host_.BadInput("truncated packet", "ConnectRequest.address", from);
  }

  if (peer) {
    auto& c = *peer->conn_;
    if (peer->state_ == PeerState::Connected && !c.budgeted) {
      if (request.connectTime == c.connectTime) {
        // An unproven peer's repeats add to what it may be sent.
        if (c.unproven) {
          c.sendBudget += data.size() * static_cast<std::size_t>(options_.unprovenSendFactor);
        }
        host_.SendToPeer(*peer, c.acceptPacket);
        // A client that repeats its request never saw our accept: it may have been still
        // setting its connection up, ignoring the accept and answering our pings with
        // PeerNotFound. It is asked again after this accept, so its proof (and the handshake
        // waiting for it) comes now, not at the periodic ping. A client far away repeats its
        // request several times before our first ping reaches it: the latest ping goes again
        // with its own sequence, so the repeats do not push the pings it will answer out of
        // the proof window.
        if (c.unproven) host_.AskAgainForProof(*peer);
      } else if (request.connectTime > c.connectTime) {
        const auto number =
            static_cast<std::uint8_t>((peer->connectionNumber_ + 1) % kConnectionNumberCount);
        host_.ReplacePeer(*peer);
        CreatePending(from, dialect, request, number, data.size());
      }
      return;
    }
    if (request.connectTime < c.connectTime) return;
    if (c.budgeted && request.connectTime == c.connectTime &&
        request.connectionNumber == peer->connectionNumber_ &&
        peer->state_ == PeerState::ShutdownRequested) {
      // The client missed our reject: repeat it rather than raising a second request.
      c.sendBudget += data.size();
      host_.SendToPeer(*peer, {c.shutdownPacket.data(), c.shutdownSize});
      return;
    }
    const auto number =
        static_cast<std::uint8_t>((peer->connectionNumber_ + 1) % kConnectionNumberCount);
    host_.RemovePeer(*peer);
    CreatePending(from, dialect, request, number, data.size());
    return;
  }

  auto pending = pending_.find(from);
  if (pending != pending_.end()) {
    auto& p = pending->second;
    auto& r = *p.request;
    p.bytesReceived += data.size();
    if (request.connectTime > r.connectTime_ || (request.connectTime == r.connectTime_ &&
                                                 request.connectionNumber != r.connectionNumber_)) {
      r.connectTime_ = request.connectTime;
      r.connectionNumber_ = request.connectionNumber;
      r.remoteId_ = request.localPeerId;
      r.data_.assign(request.data.begin(), request.data.end());
      p.chosenNumber = request.connectionNumber;
    }
    return;
  }
  CreatePending(from, dialect, request, request.connectionNumber, data.size());
}

void Handshake::CreatePending(const Endpoint& from, Dialect dialect, const ConnectRequestPacket& r,
                              std::uint8_t chosenNumber, std::size_t datagramSize) {
  // At the peers' cap the owner still hears of the request, so that it can answer with its
  // reason (a refusal takes no peer's place); Accept holds the cap.
  if (pending_.size() >= options_.maxPendingRequests) {
    stats_.requestsDropped++;
    host_.BadInput("connect request budget full", "ConnectRequest", from);
    return;
  }
  auto request = std::make_shared<ConnectionRequest>(HostKey{}, host_.Handle(), from, dialect);
  request->data_.assign(r.data.begin(), r.data.end());
  request->connectTime_ = r.connectTime;
  request->connectionNumber_ = r.connectionNumber;
  request->remoteId_ = r.localPeerId;
  Pending& pending = pending_[from] =
      Pending{request, chosenNumber, clock_.MonotonicMs(), datagramSize};
  if (waiting_.empty() && raisedNs_ < kRaiseShareNs) return Raise(pending);
  if (waiting_.size() >= 2 * options_.maxPendingRequests) {
    std::erase_if(waiting_, [&](const Endpoint& e) {
      const auto it = pending_.find(e);
      return it == pending_.end() || it->second.raised;
    });
  }
  waiting_.push_back(from);
}

void Handshake::Raise(Pending& pending) {
  pending.raised = true;
  // The owner's answer may erase the entry: the request is held here.
  const std::shared_ptr<ConnectionRequest> request = pending.request;
  const std::int64_t start = SteadyNs();
  if (host_.RaiseConnectionRequest(request)) {
    const std::int64_t spent = SteadyNs() - start;
    raisedNs_ += spent;
    unreadNs_ += spent;
  }
}

bool Handshake::ReadDue() const { return unreadNs_ >= kReadAheadNs; }

void Handshake::RaiseWaiting() {
  while (!waiting_.empty() && raisedNs_ < kRaiseShareNs) {
    const Endpoint from = waiting_.front();
    waiting_.pop_front();
    const auto it = pending_.find(from);
    if (it == pending_.end() || it->second.raised || it->second.request->answered_) continue;
    Raise(it->second);
    // What is read may add requests to waiting_ (behind the ones already there) or answer
    // some; the loop goes on from the front either way.
    if (ReadDue() && !waiting_.empty()) {
      unreadNs_ = 0;
      host_.ReadAhead();
    }
  }
}

std::shared_ptr<NetPeer> Handshake::Accept(ConnectionRequest& request) {
  auto it = pending_.find(request.remote_);
  if (request.answered_ || it == pending_.end() || it->second.request.get() != &request) {
    return nullptr;
  }
  if (peers_.Find(request.remote_) == nullptr) {
    // Requests pending while the peers were below the cap must not take it past the cap. Only
    // live connections count: a peer whose connection ended gives its place up. The request
    // stays unanswered, so the owner can still refuse it with its reason.
    if (peers_.LiveCount() >= options_.maxPeers) {
      stats_.requestsDropped++;
      host_.BadInput("peer budget full", "ConnectRequest", request.remote_);
      return nullptr;
    }
    // At the cap, the peer that has lingered longest gives its place up.
    if (peers_.Size() >= options_.maxPeers) {
      if (const auto* oldest = peers_.OldestLingering()) {
        const std::shared_ptr<NetPeer> keep = *oldest;
        host_.RemovePeer(*keep);
      }
    }
  }
  request.answered_ = true;
  const std::uint8_t number = it->second.chosenNumber;
  const std::size_t received = it->second.bytesReceived;
  pending_.erase(it);
  if (peers_.Find(request.remote_) != nullptr) return nullptr;
  if (auto refusal = refusals_.find(request.remote_); refusal != refusals_.end()) {
    RemoveRefusal(*refusal->second);
  }

  auto peer = host_.CreatePeer(request.remote_, request.dialect_);
  auto& c = *peer->conn_;
  peer->connectionNumber_ = number;
  peer->remoteId_ = request.remoteId_;
  c.connectTime = request.connectTime_;
  c.unproven = true;
  c.sendBudget = received * static_cast<std::size_t>(options_.unprovenSendFactor);
  c.pingSequence = UnguessablePingStart();
  c.proofPingStart = c.pingSequence;
  const auto now = clock_.MonotonicMs();
  c.nextPingMs = now + options_.pingIntervalMs;
  c.roundTrip.RestartAverage(now + options_.pingIntervalMs * kRttResetIntervals);
  WriteConnectAccept(peer->dialect_, PacketProperty::ConnectAccept, c.acceptPacket,
                     {c.connectTime, number, false, peer->id_});
  host_.SendToPeer(*peer, c.acceptPacket);
  host_.RaiseConnected(peer);
  return peer;
}

void Handshake::Reject(ConnectionRequest& request, std::span<const std::uint8_t> data) {
  auto it = pending_.find(request.remote_);
  if (request.answered_ || it == pending_.end() || it->second.request.get() != &request) return;
  request.answered_ = true;
  const std::size_t budget = it->second.bytesReceived;
  pending_.erase(it);
  if (peers_.Find(request.remote_) != nullptr) return;
  CreateRefusal(request, data, budget);
}

void Handshake::CreateRefusal(const ConnectionRequest& request, std::span<const std::uint8_t> data,
                              std::size_t budget) {
  if (auto old = refusals_.find(request.remote_); old != refusals_.end()) {
    RemoveRefusal(*old->second);
  }
  // The reject goes out with the number the client proposed: a client still connecting
  // accepts a Disconnect only with its own number.
  auto peer =
      std::make_shared<NetPeer>(HostKey{}, host_.Handle(), -1, request.remote_, request.dialect_);
  peer->conn_ = std::make_unique<PeerConnection>();
  auto& c = *peer->conn_;
  c.serial = peers_.TakeSerial();
  c.lastPacketMs = clock_.MonotonicMs();
  peer->connectionNumber_ = request.connectionNumber_;
  peer->remoteId_ = request.remoteId_;
  c.connectTime = request.connectTime_;
  c.budgeted = true;
  c.sendBudget = budget;
  peer->state_ = PeerState::Connected;
  if (refusals_.size() >= options_.maxRefusals) {
    // No room to keep it: the reject goes once, and its repeats are not answered.
    host_.StartShutdown(*peer, data);
    peer->state_ = PeerState::Disconnected;
    return;
  }
  refusals_[request.remote_] = peer;
  refusalList_.push_back(peer);
  host_.StartShutdown(*peer, data);
}

void Handshake::RemoveRefusal(NetPeer& peer) {
  auto it = refusals_.find(peer.remote_);
  if (it == refusals_.end() || it->second.get() != &peer) return;
  const std::shared_ptr<NetPeer> keep = it->second;
  refusalList_.erase(std::find(refusalList_.begin(), refusalList_.end(), keep));
  refusals_.erase(it);
  peer.state_ = PeerState::Disconnected;
}

void Handshake::Update(std::int64_t now) {
  for (auto& peer : refusalList_) host_.UpdatePeer(*peer, now);
  const auto gone = std::remove_if(refusalList_.begin(), refusalList_.end(), [&](auto& peer) {
    if (peer->state_ != PeerState::Disconnected ||
        now - peer->conn_->lastPacketMs <= options_.disconnectTimeoutMs) {
      return false;
    }
    refusals_.erase(peer->remote_);
    return true;
  });
  refusalList_.erase(gone, refusalList_.end());
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.createdMs > options_.disconnectTimeoutMs * kPendingLifetimeTimeouts) {
      it->second.request->answered_ = true;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void Handshake::Clear() {
  for (auto& peer : refusalList_) peer->state_ = PeerState::Disconnected;
  refusalList_.clear();
  refusals_.clear();
  for (auto& [endpoint, pending] : pending_) pending.request->answered_ = true;
  pending_.clear();
  waiting_.clear();
  recentDialects_.clear();
}

std::shared_ptr<NetPeer> Handshake::Connect(const Endpoint& server,
                                            std::span<const std::uint8_t> data) {
  if (data.size() > kMaxConnectDataSize) return nullptr;
  std::uint8_t number = 0;
  if (NetPeer* existing = peers_.Find(server)) {
    number = static_cast<std::uint8_t>((existing->connectionNumber_ + 1) % kConnectionNumberCount);
    host_.RemovePeer(*existing);
  } else if (lastClientNumber_) {
    number = static_cast<std::uint8_t>((*lastClientNumber_ + 1) % kConnectionNumberCount);
  }
  lastClientNumber_ = number;
  auto peer = host_.CreatePeer(server, options_.clientDialect);
  auto& c = *peer->conn_;
  peer->state_ = PeerState::Outgoing;
  peer->connectionNumber_ = number;
  c.connectTime = clock_.UtcTicks();
  c.connectRequest.resize(ConnectRequestSize(server, data.size()));
  WriteConnectRequest(peer->dialect_, c.connectRequest, number, c.connectTime, peer->id_, server,
                      data);
  c.lastConnectMs = clock_.MonotonicMs();
  host_.SendRaw(server, c.connectRequest, peer.get());
  return peer;
}

void Handshake::OnConnectAccept(NetPeer& peer, std::span<const std::uint8_t> data) {
  const auto accept = ParseConnectAccept(data);
  if (!accept || accept->networkChanged)
    return host_.BadInput("bad accept", "ConnectAccept", peer.remote_);
  if (peer.state_ != PeerState::Outgoing || accept->connectTime != peer.conn_->connectTime) return;
  auto& c = *peer.conn_;
  peer.connectionNumber_ = accept->connectionNumber;
  peer.remoteId_ = accept->peerId;
  peer.state_ = PeerState::Connected;
  peer.reached_ = true;
  const auto now = clock_.MonotonicMs();
  c.lastPacketMs = now;
  c.nextPingMs = now + options_.pingIntervalMs;
  c.roundTrip.RestartAverage(now + options_.pingIntervalMs * kRttResetIntervals);
  lastClientNumber_ = accept->connectionNumber;
  if (const auto* listed = peers_.Listed(peer)) host_.RaiseConnected(*listed);
}

}  // namespace platform::transport
