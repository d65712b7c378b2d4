#include "platform/transport/NetHost.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/transport/Packets.h"
#include "platform/transport/PeerConnection.h"

namespace platform::transport {

namespace {

// How long the receive thread blocks before it looks at its stop token.
constexpr int kReceivePollMs = 50;
// Datagrams read per lock, so the logic thread is not starved under a flood.
constexpr int kReceiveBatch = 64;
// Forgotten endpoints whose numbering is remembered; the memory is dropped when full.
constexpr std::size_t kMaxRememberedDialects = 4096;
// Free-port picks tried when the IPv6 socket cannot take the port the IPv4 one got.
constexpr int kPortPickAttempts = 8;

}  // namespace

NetHost::NetHost(Role role, TransportOptions options)
    : role_(role),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock()),
      logger_("platform.transport.NetHost") {
  options_.Validate();
  reassembly_.perPeerLimit = options_.maxReassemblyBytesPerPeer;
  reassembly_.reserve =
      std::min(options_.reassemblyBytesReservePerPeer, options_.maxReassemblyBytesPerPeer);
  reassembly_.totalLimit = options_.maxReassemblyBytesTotal;
  queued_.perPeerLimit = options_.maxQueuedBytesPerPeer;
  queued_.reserve = std::min(options_.queuedBytesReservePerPeer, options_.maxQueuedBytesPerPeer);
  queued_.totalLimit = options_.maxQueuedBytesTotal;
}

NetHost::~NetHost() { Stop(true); }

void NetHost::SetServerEvents(ServerEvents events) {
  std::lock_guard lock(mutex_);
  serverEvents_ = std::move(events);
}

void NetHost::SetClientEvents(ClientEvents events) {
  std::lock_guard lock(mutex_);
  clientEvents_ = std::move(events);
}

bool NetHost::StartServer(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  if (running_) return true;
  std::string error;
  // With port 0 the IPv4 socket picks the port; the IPv6 one may find it taken, so a few
  // picks are tried before giving up.
  const int attempts = port == 0 ? kPortPickAttempts : 1;
  bool bound = false;
  for (int attempt = 0; attempt < attempts && !bound; ++attempt) {
    if (!socket4_.Open(Endpoint::Family::V4, port, options_.reuseAddress, error)) break;
    bound = !options_.ipv6Enabled ||
            socket6_.Open(Endpoint::Family::V6, socket4_.LocalPort(), options_.reuseAddress, error);
    if (!bound) socket4_.Close();
  }
  if (!bound) {
    lastError_ = error;
    return false;
  }
  running_ = true;
  receiveThread_ = std::jthread([this](std::stop_token st) { ReceiveLoop(st); });
  logicThread_ = std::jthread([this](std::stop_token st) { LogicLoop(st); });
  return true;
}

bool NetHost::StartClient(Endpoint::Family family, std::uint16_t localPort) {
  std::lock_guard lock(mutex_);
  UdpSocket& socket = family == Endpoint::Family::V6 ? socket6_ : socket4_;
  if (running_) {
    if (!socket.IsOpen()) lastError_ = "the client's socket is of the other address family";
    return socket.IsOpen();
  }
  std::string error;
  if (!socket.Open(family, localPort, options_.reuseAddress, error)) {
    lastError_ = error;
    return false;
  }
  running_ = true;
  receiveThread_ = std::jthread([this](std::stop_token st) { ReceiveLoop(st); });
  logicThread_ = std::jthread([this](std::stop_token st) { LogicLoop(st); });
  return true;
}

void NetHost::Stop(bool sendDisconnects) {
  receiveThread_.request_stop();
  logicThread_.request_stop();
  Wake();
  if (receiveThread_.joinable()) receiveThread_.join();
  if (logicThread_.joinable()) logicThread_.join();
  receiveThreadId_ = std::thread::id{};

  std::lock_guard lock(mutex_);
  for (auto& peer : peerList_) {
    if (sendDisconnects && peer->State() == PeerState::Connected) {
      std::array<std::uint8_t, kDisconnectHeaderSize> packet{};
      const auto size = WriteDisconnect(peer->dialect_, packet, peer->connectionNumber_,
                                        peer->conn_->connectTime, {});
      SendRaw(peer->remote_, {packet.data(), size}, nullptr);
    }
    peer->state_ = PeerState::Disconnected;
    auto& c = *peer->conn_;
    for (auto& ch : c.reliable) {
      if (ch) ch->Clear(pool_);
    }
    for (auto& ch : c.sequenced) {
      if (ch) ch->Clear(pool_);
    }
    c.unreliable.Clear(pool_);
    c.fragments.Clear(reassembly_);
    queued_.GiveAll(c.queuedBytes);
  }
  for (auto& peer : dirty_) peer->conn_->dirty = false;
  dirty_.clear();
  peers_.clear();
  peerList_.clear();
  peersById_.clear();
  freeIds_.clear();
  nextId_ = 0;
  for (auto& [endpoint, pending] : pending_) pending.request->answered_ = true;
  pending_.clear();
  recentDialects_.clear();
  socket4_.Close();
  socket6_.Close();
  running_ = false;
}

bool NetHost::IsRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint16_t NetHost::LocalPort() const {
  std::lock_guard lock(mutex_);
  return socket4_.IsOpen() ? socket4_.LocalPort() : socket6_.LocalPort();
}

std::string NetHost::LastError() const {
  std::lock_guard lock(mutex_);
  return lastError_;
}

void NetHost::Wake() {
  if (std::this_thread::get_id() == receiveThreadId_) {
    flushAfterBatch_ = true;
    return;
  }
  {
    std::lock_guard lock(wakeMutex_);
    wakeRequested_ = true;
  }
  wakeCv_.notify_one();
}

void NetHost::ReceiveLoop(std::stop_token stop) {
  receiveThreadId_ = std::this_thread::get_id();
  pollfd fds[2];
  while (!stop.stop_requested()) {
    nfds_t count = 0;
    for (UdpSocket* s : {&socket4_, &socket6_}) {
      if (s->IsOpen()) fds[count++] = pollfd{s->Fd(), POLLIN, 0};
    }
    if (count == 0 || ::poll(fds, count, kReceivePollMs) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      UdpSocket& socket = fds[i].fd == socket4_.Fd() ? socket4_ : socket6_;
      std::lock_guard lock(mutex_);
      for (int n = 0; n < kReceiveBatch; ++n) {
        Endpoint from;
        const long size = socket.Receive(receiveBuffer_, from);
        if (size < 0) break;
        ProcessDatagram({receiveBuffer_.data(), static_cast<std::size_t>(size)}, from);
      }
      if (flushAfterBatch_) {
        flushAfterBatch_ = false;
        Update(false);
      }
    }
  }
}

void NetHost::LogicLoop(std::stop_token stop) {
  const auto period = std::chrono::milliseconds(options_.updateIntervalMs);
  while (!stop.stop_requested()) {
    bool woken = false;
    {
      std::unique_lock lock(wakeMutex_);
      woken =
          wakeCv_.wait_for(lock, period, [&] { return wakeRequested_ || stop.stop_requested(); });
      wakeRequested_ = false;
    }
    if (stop.stop_requested()) break;
    std::lock_guard lock(mutex_);
    Update(!woken);
  }
}

std::shared_ptr<NetPeer> NetHost::GetPeerById(std::int32_t id) const {
  std::lock_guard lock(mutex_);
  if (id < 0 || static_cast<std::size_t>(id) >= peersById_.size()) return nullptr;
  return peersById_[static_cast<std::size_t>(id)];
}

std::shared_ptr<NetPeer> NetHost::FirstPeer() const {
  std::lock_guard lock(mutex_);
  return peerList_.empty() ? nullptr : peerList_.back();
}

std::vector<std::shared_ptr<NetPeer>> NetHost::ConnectedPeers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<NetPeer>> result;
  for (const auto& p : peerList_) {
    if (p->IsConnected()) result.push_back(p);
  }
  return result;
}

std::size_t NetHost::ConnectedPeersCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(peerList_.begin(), peerList_.end(), [](auto& p) { return p->IsConnected(); }));
}

TransportStatistics NetHost::Statistics() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void NetHost::InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  std::lock_guard lock(mutex_);
  ProcessDatagram(datagram, from);
}

void NetHost::RunUpdate() {
  std::lock_guard lock(mutex_);
  Update(true);
}

void NetHost::SetDatagramTap(DatagramTap tap) {
  std::lock_guard lock(mutex_);
  tap_ = std::move(tap);
}

std::shared_ptr<NetPeer> NetHost::CreatePeer(const Endpoint& remote, Dialect dialect) {
  std::int32_t id;
  if (!freeIds_.empty()) {
    id = freeIds_.front();
    freeIds_.pop_front();
  } else {
    id = nextId_++;
  }
  auto peer = std::make_shared<NetPeer>(NetPeer::Key{}, weak_from_this(), id, remote, dialect);
  peer->conn_ = std::make_unique<PeerConnection>();
  peer->conn_->lastPacketMs = Now();
  peers_[remote] = peer;
  peerList_.push_back(peer);
  if (static_cast<std::size_t>(id) >= peersById_.size()) peersById_.resize(id + 1);
  peersById_[static_cast<std::size_t>(id)] = peer;
  return peer;
}

void NetHost::RemovePeer(NetPeer& peer) {
  auto it = peers_.find(peer.remote_);
  if (it == peers_.end() || it->second.get() != &peer) return;
  std::shared_ptr<NetPeer> keep = it->second;
  peers_.erase(it);
  peerList_.erase(std::find(peerList_.begin(), peerList_.end(), keep));
  if (recentDialects_.size() >= kMaxRememberedDialects) recentDialects_.clear();
  recentDialects_[peer.remote_] = peer.dialect_;
  peersById_[static_cast<std::size_t>(peer.id_)].reset();
  freeIds_.push_back(peer.id_);
  if (peer.state_ != PeerState::Disconnected) peer.state_ = PeerState::Disconnected;
  auto& c = *peer.conn_;
  for (auto& ch : c.reliable) {
    if (ch) ch->Clear(pool_);
  }
  for (auto& ch : c.sequenced) {
    if (ch) ch->Clear(pool_);
  }
  c.unreliable.Clear(pool_);
  c.fragments.Clear(reassembly_);
  queued_.GiveAll(c.queuedBytes);
}

void NetHost::CreatePending(const Endpoint& from, Dialect dialect, const ConnectRequestPacket& r,
                            std::uint8_t chosenNumber, std::size_t datagramSize) {
  if (pending_.size() >= options_.maxPendingRequests || peers_.size() >= options_.maxPeers) {
    stats_.requestsDropped++;
    BadInput("connect request budget full", "ConnectRequest", from);
    return;
  }
  auto request = std::make_shared<ConnectionRequest>(ConnectionRequest::Key{}, weak_from_this(),
                                                     from, dialect);
  request->data_.assign(r.data.begin(), r.data.end());
  request->connectTime_ = r.connectTime;
  request->connectionNumber_ = r.connectionNumber;
  request->remoteId_ = r.localPeerId;
  pending_[from] = Pending{request, chosenNumber, Now(), datagramSize};
  if (serverEvents_.onConnectionRequest) serverEvents_.onConnectionRequest(request);
}

std::shared_ptr<NetPeer> NetHost::Accept(ConnectionRequest& request) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(request.remote_);
  if (request.answered_ || it == pending_.end() || it->second.request.get() != &request) {
    return nullptr;
  }
  request.answered_ = true;
  const std::uint8_t number = it->second.chosenNumber;
  pending_.erase(it);
  if (peers_.count(request.remote_) != 0) return nullptr;

  auto peer = CreatePeer(request.remote_, request.dialect_);
  auto& c = *peer->conn_;
  peer->connectionNumber_ = number;
  peer->remoteId_ = request.remoteId_;
  c.connectTime = request.connectTime_;
  const auto now = Now();
  c.nextPingMs = now + options_.pingIntervalMs;
  c.rttResetMs = now + options_.pingIntervalMs * kRttResetIntervals;
  WriteConnectAccept(peer->dialect_, PacketProperty::ConnectAccept, c.acceptPacket,
                     {c.connectTime, number, false, peer->id_});
  SendRaw(peer->remote_, c.acceptPacket, peer.get());
  RaiseConnected(peer);
  return peer;
}

void NetHost::Reject(ConnectionRequest& request, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(request.remote_);
  if (request.answered_ || it == pending_.end() || it->second.request.get() != &request) return;
  request.answered_ = true;
  const std::size_t budget = it->second.bytesReceived;
  pending_.erase(it);
  if (peers_.count(request.remote_) != 0) return;

  // The reject goes out with the number the client proposed: a client still connecting
  // accepts a Disconnect only with its own number.
  auto peer = CreatePeer(request.remote_, request.dialect_);
  auto& c = *peer->conn_;
  peer->connectionNumber_ = request.connectionNumber_;
  peer->remoteId_ = request.remoteId_;
  c.connectTime = request.connectTime_;
  c.budgeted = true;
  c.sendBudget = budget;
  peer->state_ = PeerState::Connected;
  StartShutdown(*peer, data);
}

bool NetHost::IsAnswered(const ConnectionRequest& request) const {
  std::lock_guard lock(mutex_);
  return request.answered_;
}

std::vector<std::uint8_t> NetHost::RequestData(const ConnectionRequest& request) const {
  std::lock_guard lock(mutex_);
  return request.data_;
}

void NetHost::StartShutdown(NetPeer& peer, std::span<const std::uint8_t> data) {
  auto& c = *peer.conn_;
  peer.state_ = PeerState::ShutdownRequested;
  c.shutdownSize =
      WriteDisconnect(peer.dialect_, c.shutdownPacket, peer.connectionNumber_, c.connectTime, data);
  c.shutdownStartMs = Now();
  c.lastShutdownMs = c.shutdownStartMs;
  SendToPeer(peer, {c.shutdownPacket.data(), c.shutdownSize});
}

void NetHost::EndConnection(NetPeer& peer, DisconnectReason reason,
                            std::span<const std::uint8_t> data, bool sendDisconnect,
                            bool raiseEvent) {
  const PeerState state = peer.state_;
  if (state != PeerState::Connected && state != PeerState::Outgoing) return;
  auto& c = *peer.conn_;
  for (auto& ch : c.reliable) {
    if (ch) ch->Clear(pool_);
  }
  for (auto& ch : c.sequenced) {
    if (ch) ch->Clear(pool_);
  }
  c.unreliable.Clear(pool_);
  c.fragments.Clear(reassembly_);
  c.merge.size = kMergeHeaderSize;
  c.merge.count = 0;
  queued_.GiveAll(c.queuedBytes);
  if (sendDisconnect) {
    StartShutdown(peer, data);
  } else {
    peer.state_ = PeerState::Disconnected;
  }
  if (raiseEvent) {
    auto it = peers_.find(peer.remote_);
    if (it != peers_.end() && it->second.get() == &peer) {
      RaiseDisconnected(it->second, reason, data);
    }
  }
}

void NetHost::Disconnect(NetPeer& peer, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (data.size() > kMaxDisconnectDataSize) data = {};
  EndConnection(peer, DisconnectReason::DisconnectPeerCalled, data, true, true);
}

std::shared_ptr<NetPeer> NetHost::Connect(const Endpoint& server,
                                          std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (data.size() > kMaxConnectDataSize) return nullptr;
  std::uint8_t number = 0;
  auto existing = peers_.find(server);
  if (existing != peers_.end()) {
    number = static_cast<std::uint8_t>((existing->second->connectionNumber_ + 1) %
                                       kConnectionNumberCount);
    RemovePeer(*existing->second);
  } else if (lastClientNumber_) {
    number = static_cast<std::uint8_t>((*lastClientNumber_ + 1) % kConnectionNumberCount);
  }
  lastClientNumber_ = number;
  auto peer = CreatePeer(server, options_.clientDialect);
  auto& c = *peer->conn_;
  peer->state_ = PeerState::Outgoing;
  peer->connectionNumber_ = number;
  c.connectTime = clock_->UtcTicks();
  c.connectRequest.resize(ConnectRequestSize(server, data.size()));
  WriteConnectRequest(peer->dialect_, c.connectRequest, number, c.connectTime, peer->id_, server,
                      data);
  c.lastConnectMs = Now();
  SendRaw(server, c.connectRequest, peer.get());
  return peer;
}

void NetHost::RaiseConnected(const std::shared_ptr<NetPeer>& peer) {
  if (role_ == Role::Server) {
    if (serverEvents_.onPeerConnected) serverEvents_.onPeerConnected(peer);
  } else if (clientEvents_.onConnected) {
    clientEvents_.onConnected(peer);
  }
}

void NetHost::RaiseDisconnected(const std::shared_ptr<NetPeer>& peer, DisconnectReason reason,
                                std::span<const std::uint8_t> data) {
  if (role_ == Role::Server) {
    if (serverEvents_.onPeerDisconnected) serverEvents_.onPeerDisconnected(peer, reason, data);
  } else if (clientEvents_.onDisconnected) {
    clientEvents_.onDisconnected(reason, data);
  }
}

void NetHost::BadInput(std::string_view reason, std::string_view field, const Endpoint& from) {
  stats_.packetsDropped++;
  const auto now = Now();
  if (now - logWindowStartMs_ >= 1000) {
    logWindowStartMs_ = now;
    logsInWindow_ = 0;
  }
  if (logsInWindow_ >= options_.badInputLogsPerSecond) return;
  logsInWindow_++;
  logger_.Warning("Dropped packet from {EndPoint}: {Reason} ({Field})", from.ToString(),
                  std::string(reason), std::string(field));
}

void TransportOptions::Validate() const {
  auto require = [](bool ok, const char* name) {
    if (!ok) throw std::invalid_argument(std::string("transport option out of range: ") + name);
  };
  require(updateIntervalMs >= 1 && updateIntervalMs <= 1000, "updateIntervalMs");
  require(pingIntervalMs >= 10, "pingIntervalMs");
  require(disconnectTimeoutMs > updateIntervalMs, "disconnectTimeoutMs");
  require(reconnectDelayMs >= 1, "reconnectDelayMs");
  require(maxConnectAttempts >= 1, "maxConnectAttempts");
  require(shutdownResendMs >= 1, "shutdownResendMs");
  require(maxPendingRequests >= 1, "maxPendingRequests");
  require(maxPeers >= 1, "maxPeers");
  require(maxQueuedBytesPerPeer >= kMtu, "maxQueuedBytesPerPeer");
  require(maxReassemblyBytesPerPeer >= kMtu, "maxReassemblyBytesPerPeer");
  require(maxQueuedBytesTotal >= maxQueuedBytesPerPeer, "maxQueuedBytesTotal");
  require(maxReassemblyBytesTotal >= maxReassemblyBytesPerPeer, "maxReassemblyBytesTotal");
  require(reassemblyTimeoutMs >= 1, "reassemblyTimeoutMs");
  require(badInputLogsPerSecond >= 0, "badInputLogsPerSecond");
}

}  // namespace platform::transport
