/*
 * Opens and closes an endpoint's sockets, keeps its peers from creation to teardown and raises the
 * application's events. Public calls take an Entry first, while the private helpers rely on their
 * caller having done so. Ending a connection and forgetting its peer are separate steps:
 * EndConnection() changes the state and leaves the peer listed, and RemovePeer() takes it out of
 * the table later. Stop() skips the first step and releases every peer directly. Connection
 * requests are left to handshake_, and both paths give queued bytes back to budgets shared by all
 * peers.
 */
#include "platform/transport/NetHost.h"

#include <algorithm>
#include <stdexcept>

#include "platform/transport/PeerConnection.h"
#include "platform/transport/wire/Packets.h"

namespace platform::transport {

namespace {

// Datagrams handed to the kernel per sendmmsg.
constexpr std::size_t kSendBatchCapacity = 64;
// Datagrams read per recvmmsg: a server serves many peers, a client one.
constexpr std::size_t kServerReceiveBatch = 64;
constexpr std::size_t kClientReceiveBatch = 8;
// Free-port picks tried when the IPv6 socket cannot take the port the IPv4 one got.
constexpr int kPortPickAttempts = 8;

}  // namespace

// The clock and the send thread setting are read from options_, because options has already been
// moved from when they are needed.
NetHost::NetHost(Role role, TransportOptions options)
    : role_(role),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : SystemClock()),
      send_(options_.sendThread, kSendBatchCapacity, peers_, stats_) {
  // Throws on a bad option, before any socket can be opened.
  options_.Validate();
  reassembly_.perPeerLimit = options_.maxReassemblyBytesPerPeer;
  // The reserve never exceeds the peer's own limit: a reserve of 64 KB with a limit of 16 KB
  // becomes 16 KB.
  reassembly_.reserve =
      std::min(options_.reassemblyBytesReservePerPeer, options_.maxReassemblyBytesPerPeer);
  reassembly_.totalLimit = options_.maxReassemblyBytesTotal;
  queued_.perPeerLimit = options_.maxQueuedBytesPerPeer;
  queued_.reserve = std::min(options_.queuedBytesReservePerPeer, options_.maxQueuedBytesPerPeer);
  queued_.totalLimit = options_.QueuedBytesTotal();
}

// After an earlier Stop() the table is empty, so no second Disconnect is sent. Stop() takes an
// Entry, so a gate that is still set must be alive here.
NetHost::~NetHost() { Stop(true); }

void NetHost::SetServerEvents(ServerEvents events) {
  Entry entry(*this);
  serverEvents_ = std::move(events);
}

void NetHost::SetClientEvents(ClientEvents events) {
  Entry entry(*this);
  clientEvents_ = std::move(events);
}

bool NetHost::StartServer(std::uint16_t port) {
  Entry entry(*this);
  // A running server keeps its sockets, and the port asked for is ignored.
  if (running_) return true;
  std::string error;
  // With port 0 the IPv4 socket picks the port; the IPv6 one may find it taken, so a few
  // picks are tried before giving up.
  const int attempts = port == 0 ? kPortPickAttempts : 1;
  bool bound = false;
  for (int attempt = 0; attempt < attempts && !bound; ++attempt) {
    // A failed IPv4 open ends the loop at once, since another pick only helps when the IPv6 socket
    // clashes.
    if (!socket4_.Open(Endpoint::Family::V4, port, error)) break;
    bound =
        !options_.ipv6Enabled || socket6_.Open(Endpoint::Family::V6, socket4_.LocalPort(), error);
    // Closing frees the port, so the next attempt with port 0 can be given another one, and after
    // the last attempt nothing stays open.
    if (!bound) socket4_.Close();
  }
  if (!bound) {
    lastError_ = error;
    return false;
  }
  if (!send_.Start(error)) {
    lastError_ = std::move(error);
    socket4_.Close();
    socket6_.Close();
    return false;
  }
  localPort_ = socket4_.LocalPort();
  drained4Ms_ = drained6Ms_ = Now();
  // The extra byte lets a datagram above the largest size show up as too long instead of looking
  // like one that fits exactly.
  receive_ = std::make_unique<ReceiveBatch>(kServerReceiveBatch, kMaxDatagramSize + 1);
  // Taken here because in the constructor no shared_ptr owns the host yet and weak_from_this()
  // would be empty.
  self_ = weak_from_this();
  // Set last, so each failure above returns with the host still counted as stopped.
  running_ = true;
  return true;
}

bool NetHost::StartClient(Endpoint::Family family, std::uint16_t localPort) {
  Entry entry(*this);
  UdpSocket& socket = family == Endpoint::Family::V6 ? socket6_ : socket4_;
  // A second start keeps the open socket and ignores localPort. It succeeds only for the same
  // address family, because a client opens one socket and not both.
  if (running_) {
    if (!socket.IsOpen()) lastError_ = "the client's socket is of the other address family";
    return socket.IsOpen();
  }
  std::string error;
  if (!socket.Open(family, localPort, error)) {
    lastError_ = error;
    return false;
  }
  if (!send_.Start(error)) {
    lastError_ = std::move(error);
    socket.Close();
    return false;
  }
  localPort_ = socket.LocalPort();
  drained4Ms_ = drained6Ms_ = Now();
  receive_ = std::make_unique<ReceiveBatch>(kClientReceiveBatch, kMaxDatagramSize + 1);
  self_ = weak_from_this();
  running_ = true;
  return true;
}

void NetHost::Stop(bool sendDisconnects) {
  Entry entry(*this);
  handshake_.Clear();
  for (const auto& peer : peers_.InOrder()) {
    // Peers still connecting or already shutting down get no Disconnect from here.
    if (sendDisconnects && peer->State() == PeerState::Connected) {
      std::array<std::uint8_t, kDisconnectHeaderSize> packet{};
      const auto size = WriteDisconnect(peer->dialect_, packet, peer->connectionNumber_,
                                        peer->conn_->connectTime, {});
      SendRaw(peer->remote_, {packet.data(), size}, nullptr);
    }
    // ReleasePeer() leaves the table alone, which this loop needs while it walks the list; the
    // table is emptied in one go afterwards.
    ReleasePeer(*peer);
  }
  peers_.Clear();
  SendBatches();
  // The Disconnects above leave before the sockets close.
  send_.Stop();
  socket4_.Close();
  socket6_.Close();
  localPort_ = 0;
  running_ = false;
}

bool NetHost::IsRunning() const {
  Entry entry(*this);
  return running_;
}

std::uint16_t NetHost::LocalPort() const {
  Entry entry(*this);
  return localPort_;
}

std::string NetHost::LastError() const {
  Entry entry(*this);
  return lastError_;
}

std::shared_ptr<NetPeer> NetHost::GetPeerById(std::int32_t id) const {
  Entry entry(*this);
  return peers_.At(id);
}

// Returns the newest peer, not the oldest: with a listed peer of serial 7 and a refusal of serial
// 9, the refusal is the answer. If only one of them exists it is returned, and null if neither
// does.
std::shared_ptr<NetPeer> NetHost::FirstPeer() const {
  Entry entry(*this);
  // Refusals live apart but count as the most recently added peer, as they would in the
  // clients' library's one list.
  std::shared_ptr<NetPeer> peer = peers_.Size() == 0 ? nullptr : peers_.InOrder().back();
  const auto* newest = handshake_.NewestRefusal();
  std::shared_ptr<NetPeer> refusal = newest ? *newest : nullptr;
  if (!peer || !refusal) return peer ? peer : refusal;
  return refusal->conn_->serial > peer->conn_->serial ? refusal : peer;
}

std::vector<std::shared_ptr<NetPeer>> NetHost::ConnectedPeers() const {
  Entry entry(*this);
  std::vector<std::shared_ptr<NetPeer>> result;
  for (const auto& p : peers_.InOrder()) {
    if (p->IsConnected()) result.push_back(p);
  }
  // The result holds its own references, so the caller may disconnect peers while walking it.
  return result;
}

std::size_t NetHost::ConnectedPeersCount() const {
  Entry entry(*this);
  const auto& peers = peers_.InOrder();
  return static_cast<std::size_t>(
      std::count_if(peers.begin(), peers.end(), [](auto& p) { return p->IsConnected(); }));
}

TransportStatistics NetHost::Statistics() const {
  Entry entry(*this);
  // The running counters are copied, then the current levels are read from their owners, so stats_
  // itself need not track them.
  TransportStatistics stats = stats_;
  stats.peers = peers_.Size();
  stats.refusals = handshake_.RefusalCount();
  stats.pendingRequests = handshake_.PendingCount();
  stats.queuedBytes = queued_.totalUsed;
  stats.reassemblyBytes = reassembly_.totalUsed;
  stats.shareEnforcedSlices = inbound_.Share().EnforcedSlices();
  stats.sendBatchesHanded = send_.Handed();
  stats.sendQueueFullWaits = send_.FullWaits();
  return stats;
}

bool NetHost::HasPeers() const {
  Entry entry(*this);
  return peers_.Size() > 0 || handshake_.RefusalCount() > 0;
}

void NetHost::InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  Entry entry(*this);
  // Set before processing, or the receive path would time this datagram by the previous batch.
  receivedMs_ = Now();
  handshake_.BeginPass();
  ProcessDatagram(datagram, from);
  handshake_.RaiseWaiting();
  SendBatches();
}

void NetHost::RunUpdate() {
  Entry entry(*this);
  handshake_.BeginPass();
  handshake_.RaiseWaiting();
  EndCutOffPeers();
  log_.ReportRefusals(stats_);
  log_.ReportInbound(stats_, Now());
  Update(true);
  // Comes last so that whatever the steps above built leaves within this call.
  SendBatches();
}

void NetHost::SetDatagramTap(DatagramTap tap) {
  Entry entry(*this);
  tap_ = std::move(tap);
}

std::shared_ptr<NetPeer> NetHost::CreatePeer(const Endpoint& remote, Dialect dialect) {
  auto peer =
      std::make_shared<NetPeer>(HostKey{}, weak_from_this(), peers_.NextId(), remote, dialect);
  // Filled in before the peer is listed, because code that walks the table uses conn_ without a
  // null check.
  peer->conn_ = std::make_unique<PeerConnection>();
  peer->conn_->serial = peers_.TakeSerial();
  peer->conn_->lastPacketMs = Now();
  peers_.Add(peer, peer->conn_->lastPacketMs);
  return peer;
}

void NetHost::RemovePeer(NetPeer& peer) {
  // A budgeted peer is a refusal, which handshake_ keeps outside the table.
  if (peer.conn_->budgeted) return handshake_.RemoveRefusal(peer);
  // Kept alive through the teardown: the table may have held its last reference.
  const std::shared_ptr<NetPeer> keep = peers_.Remove(peer);
  // Nothing came out of the table, so there is nothing to remember or release.
  if (!keep) return;
  handshake_.RememberDialect(peer.remote_, peer.dialect_);
  ReleasePeer(peer);
}

// Raises no event; a caller that wants one has to go through EndConnection() first, while the peer
// is still listed.
void NetHost::ReleasePeer(NetPeer& peer) {
  if (peer.state_ != PeerState::Disconnected) peer.state_ = PeerState::Disconnected;
  DropQueues(peer);
}

// A connection that was ended passes here twice, from EndConnection() and again from
// ReleasePeer(), so each step must cope with queues that are already empty. Channel slots may be
// null, hence the checks.
void NetHost::DropQueues(NetPeer& peer) {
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
  merge_.Drop(peer);
}

// The order matters: EndConnection() raises the event only for a listed peer, so removing it first
// would lose the Reconnect notice. The remote side is sent nothing.
void NetHost::ReplacePeer(NetPeer& peer) {
  EndConnection(peer, DisconnectReason::Reconnect, {}, false, true);
  RemovePeer(peer);
}

std::shared_ptr<NetPeer> NetHost::Accept(ConnectionRequest& request) {
  Entry entry(*this);
  return handshake_.Accept(request);
}

void NetHost::Reject(ConnectionRequest& request, std::span<const std::uint8_t> data) {
  Entry entry(*this);
  handshake_.Reject(request, data);
}

std::shared_ptr<NetPeer> NetHost::Connect(const Endpoint& server,
                                          std::span<const std::uint8_t> data) {
  Entry entry(*this);
  return handshake_.Connect(server, data);
}

bool NetHost::IsAnswered(const ConnectionRequest& request) const {
  Entry entry(*this);
  return request.answered_;
}

// Returns a copy, so the caller does not read the request after the Entry has let go of the gate.
std::vector<std::uint8_t> NetHost::RequestData(const ConnectionRequest& request) const {
  Entry entry(*this);
  return request.data_;
}

std::int64_t NetHost::RequestConnectTime(const ConnectionRequest& request) const {
  Entry entry(*this);
  return request.connectTime_;
}

void NetHost::StartShutdown(NetPeer& peer, std::span<const std::uint8_t> data) {
  auto& c = *peer.conn_;
  peer.state_ = PeerState::ShutdownRequested;
  // The packet is built at full size in the connection and stays there with its real length in
  // shutdownSize, so it can be sent again unchanged.
  c.shutdownPacket.resize(kMtu);
  c.shutdownSize =
      WriteDisconnect(peer.dialect_, c.shutdownPacket, peer.connectionNumber_, c.connectTime, data);
  c.shutdownStartMs = Now();
  // The send below counts as the first one, so the wait for a resend starts now.
  c.lastShutdownMs = c.shutdownStartMs;
  ScheduleNow(peer);
  SendToPeer(peer, {c.shutdownPacket.data(), c.shutdownSize});
}

void NetHost::EndConnection(NetPeer& peer, DisconnectReason reason,
                            std::span<const std::uint8_t> data, bool sendDisconnect,
                            bool raiseEvent) {
  const PeerState state = peer.state_;
  // Only a live or connecting peer can be ended. As the state changes before the event is raised,
  // a handler that calls Disconnect() again returns here and the event is not raised twice.
  if (state != PeerState::Connected && state != PeerState::Outgoing) return;
  // Messages still queued are discarded, not flushed ahead of the Disconnect.
  DropQueues(peer);
  if (sendDisconnect) {
    StartShutdown(peer, data);
  } else {
    peer.state_ = PeerState::Disconnected;
    ScheduleNow(peer);
  }
  peers_.Linger(peer);
  if (raiseEvent) {
    // The handler needs a shared_ptr, which comes from the table; a peer that is no longer listed
    // raises nothing.
    if (const auto* listed = peers_.Listed(peer)) RaiseDisconnected(*listed, reason, data);
  }
}

void NetHost::Disconnect(NetPeer& peer, std::span<const std::uint8_t> data) {
  Entry entry(*this);
  // Data that is too long is dropped whole, not cut: one byte over the limit sends an empty
  // payload, and the event carries the empty data too.
  if (data.size() > kMaxDisconnectDataSize) data = {};
  EndConnection(peer, DisconnectReason::DisconnectPeerCalled, data, true, true);
}

void NetHost::DisconnectWithoutEvent(NetPeer& peer, std::span<const std::uint8_t> data) {
  Entry entry(*this);
  if (data.size() > kMaxDisconnectDataSize) data = {};
  EndConnection(peer, DisconnectReason::DisconnectPeerCalled, data, true, false);
}

void NetHost::RaiseConnected(const std::shared_ptr<NetPeer>& peer) {
  if (role_ == Role::Server) {
    if (serverEvents_.onPeerConnected) serverEvents_.onPeerConnected(peer);
  } else if (clientEvents_.onConnected) {
    clientEvents_.onConnected(peer);
  }
}

// False means that no handler is set, so nobody saw the request; true says only that the handler
// ran, not that it accepted.
bool NetHost::RaiseConnectionRequest(const std::shared_ptr<ConnectionRequest>& request) {
  if (!serverEvents_.onConnectionRequest) return false;
  serverEvents_.onConnectionRequest(request);
  return true;
}

// The data is a view for the length of the call, so a handler that needs it later must copy it. A
// client's handler is not given the peer.
void NetHost::RaiseDisconnected(const std::shared_ptr<NetPeer>& peer, DisconnectReason reason,
                                std::span<const std::uint8_t> data) {
  if (role_ == Role::Server) {
    if (serverEvents_.onPeerDisconnected) serverEvents_.onPeerDisconnected(peer, reason, data);
  } else if (clientEvents_.onDisconnected) {
    clientEvents_.onDisconnected(reason, data);
  }
}

void NetHost::BadInput(std::string_view reason, std::string_view field, const Endpoint& from) {
  // Every drop is counted here, whatever log_ decides to write.
  stats_.packetsDropped++;
  log_.Dropped(from, reason, field);
}

// Stops at the first option out of range and names it in the exception.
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
  // Zero is let through, and the constructor takes the total from QueuedBytesTotal(). Any other
  // total must cover one peer's full limit: 512 KB in total with 1 MB per peer is refused.
  require(maxQueuedBytesTotal == 0 || maxQueuedBytesTotal >= maxQueuedBytesPerPeer,
          "maxQueuedBytesTotal");
  require(sendBudgetDisconnectData.size() <= kMaxDisconnectDataSize, "sendBudgetDisconnectData");
  require(maxReassemblyBytesTotal >= maxReassemblyBytesPerPeer, "maxReassemblyBytesTotal");
  require(reassemblyTimeoutMs >= 1, "reassemblyTimeoutMs");
  require(badInputLogsPerSecond >= 0, "badInputLogsPerSecond");
  require(maxInboundMessagesPerSecond >= 1, "maxInboundMessagesPerSecond");
  require(maxInboundBytesPerSecond >= kMtu, "maxInboundBytesPerSecond");
  // The disconnect limits may equal the ordinary ones but not lie below them, or a peer would be
  // cut off before it was ever held back.
  require(disconnectInboundMessagesPerSecond >= maxInboundMessagesPerSecond,
          "disconnectInboundMessagesPerSecond");
  require(disconnectInboundBytesPerSecond >= maxInboundBytesPerSecond,
          "disconnectInboundBytesPerSecond");
  require(floodDisconnectData.size() <= kMaxDisconnectDataSize, "floodDisconnectData");
  // The total must allow at least one message per slice: with slices of 10 ms there are 1000 / 10
  // = 100 a second, so 99 would be refused.
  require(maxInboundMessagesTotalPerSecond >= 1000 / kInboundSliceMs,
          "maxInboundMessagesTotalPerSecond");
  // The same rule in bytes, with one kMtu for each slice.
  require(maxInboundBytesTotalPerSecond >= kMtu * 1000 / kInboundSliceMs,
          "maxInboundBytesTotalPerSecond");
  require(unprovenSendFactor >= 1, "unprovenSendFactor");
  require(maxPongsPerSecond >= 1, "maxPongsPerSecond");
}

}  // namespace platform::transport
