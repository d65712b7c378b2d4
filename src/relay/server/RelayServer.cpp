#include "relay/server/RelayServer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "multiplayer/DisconnectedReason.h"

namespace relay {

using multiplayer::PlayerId;
using platform::transport::ConnectionRequest;
using platform::transport::DeliveryMethod;
using platform::transport::DisconnectReason;
using platform::transport::NetPeer;

namespace {

platform::transport::TransportOptions MakeTransportOptions(const RelayServerSettings& settings) {
  if (settings.Port < 0 || settings.Port > 65535) {
    throw std::invalid_argument("Relay server port must be 0 to 65535, got " +
                                std::to_string(settings.Port));
  }
  if (settings.DebugSimulateLatency) {
    throw std::invalid_argument("Simulated latency is not available in this transport");
  }
  platform::transport::TransportOptions options;
  options.ipv6Enabled = true;
  options.sendThread = settings.SendThread;
  options.disconnectTimeoutMs = settings.DebugLongTimeout ? RelayServer::kDebugDisconnectTimeoutMs
                                                          : RelayServer::kDisconnectTimeoutMs;
  options.disconnectOnUnreachable = !settings.DebugLongTimeout;
  // A peer cut off for flooding, or because a reliable message to it found no room (it
  // acknowledged too little for too long), is told it was kicked.
  options.floodDisconnectData = {
      static_cast<std::uint8_t>(multiplayer::DisconnectedReason::Kicked)};
  // What the relay thread can afford of inbound messages beside its other work once it has
  // fallen behind (its socket left unread for a slice of its own work), shared fairly among
  // the peers; while it keeps up nothing is refused for this. At 1,000 players of 30 events a
  // second the relay takes 30,000, and a single echo client about 26,000; far past this the
  // thread would be saturated by peers that each stay under their own limits.
  options.maxInboundMessagesTotalPerSecond = 200'000;
  options.maxInboundBytesTotalPerSecond = 32u << 20;
  options.sendBudgetDisconnectData = options.floodDisconnectData;
  // Every peer can be listed as a connected player.
  options.maxPeers = std::min(options.maxPeers, PeerManager::kMaxConnectedPlayers);
  return options;
}

}  // namespace

RelayServer::RelayServer(RelayServerSettings settings, IRelayWorldView& world,
                         PeerManager& peerManager, ConnectionTicketStore& ticketStore,
                         ITelemetryReporter& telemetry, platform::host::WorkerPool& workers,
                         platform::logging::Logger logger)
    : settings_(settings),
      world_(world),
      peerManager_(peerManager),
      players_(peerManager.Players()),
      ticketStore_(ticketStore),
      telemetry_(telemetry),
      workers_(workers),
      logger_(std::move(logger)),
      scheduler_(context_, logger_),
      transport_(MakeTransportOptions(settings_)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd for the relay thread");
  }
  scheduler_.SetQueuedHook([fd = wakeFd_] {
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is saturated: a wake-up is pending anyway.
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof(one));
  });
  SubscribeTransport();
}

RelayServer::~RelayServer() {
  try {
    Dispose();
  } catch (const std::exception& e) {
    logger_.Error(e, "Error disposing Relay server on port {Port}", settings_.Port);
  }
  scheduler_.SetQueuedHook({});
  ::close(wakeFd_);
}

void RelayServer::SubscribeTransport() {
  platform::transport::ServerEvents events;
  // The relay thread serves the transport, so each event is handled as it is raised, in
  // the transport's order. A failure is logged as a failed pending action was, and never
  // reaches the transport.
  auto guarded = [this](auto&& handle) {
    try {
      handle();
    } catch (const std::exception& e) {
      logger_.Error(e, "Error executing pending action");
    } catch (...) {
      logger_.Error(std::runtime_error("non-standard exception"), "Error executing pending action");
    }
  };
  events.onConnectionRequest = [this, guarded](const std::shared_ptr<ConnectionRequest>& request) {
    guarded([&] { HandleConnectionRequest(request); });
  };
  // Every server-side connect comes from an accept, whose caller continues with the peer.
  events.onPeerConnected = {};
  events.onPeerDisconnected = [this, guarded](const std::shared_ptr<NetPeer>& peer,
                                              DisconnectReason reason,
                                              std::span<const std::uint8_t>) {
    guarded([&] { HandlePeerDisconnected(peer, reason); });
  };
  events.onMessageReceived = [this, guarded](const std::shared_ptr<NetPeer>& peer,
                                             std::span<const std::uint8_t> message, std::uint8_t,
                                             DeliveryMethod method) {
    guarded([&] { HandleReceive(peer, message, method); });
  };
  transport_.SetEvents(std::move(events));
}

std::future<void> RelayServer::StartAsync(platform::host::SingleThreadContext& relayThread,
                                          std::stop_token token) {
  std::promise<void> ready;
  if (IsRunning()) {
    logger_.Error("Starting Relay server on port {Port}", settings_.Port);
    ready.set_value();
    return ready.get_future();
  }
  isRunning_.store(true, std::memory_order_release);
  {
    std::lock_guard lock(loopMutex_);
    relayThread_ = &relayThread;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  relayThread.Post([this, done, token] {
    try {
      scheduler_.BindToCurrentThread();
      if (!transport_.Start(static_cast<std::uint16_t>(settings_.Port))) {
        const std::string error = transport_.LastError();
        logger_.Error("Failed to bind UDP port {Port}: {Error}", settings_.Port, error);
        scheduler_.Unbind();
        isRunning_.store(false, std::memory_order_release);
        throw std::runtime_error("Failed to bind UDP port " + std::to_string(settings_.Port) +
                                 ": " + error);
      }
      if (OnServerStarting.HasHandlers()) OnServerStarting.Raise(token);
      OnServerStarted.Raise();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result;
}

std::future<void> RelayServer::RunAsync(platform::host::SingleThreadContext& relayThread,
                                        std::stop_token token) {
  if (!IsRunning()) {
    logger_.Error("Stopping Relay server on port {Port}", settings_.Port);
    std::promise<void> ready;
    ready.set_value();
    return ready.get_future();
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  relayThread.Post([this, done, token, &relayThread] {
    try {
      scheduler_.BindToCurrentThread();
      std::lock_guard lock(loopMutex_);
      relayThread_ = &relayThread;
      loopDone_ = done;
      timer_ = std::make_unique<platform::host::PeriodicTimer>(relayThread, kLoopPeriod,
                                                               [this] { Tick(); });
      logger_.Information("Running server on port {Port}", static_cast<std::int32_t>(LocalPort()));
      ArmLoopWaits();
      timer_->Start();
      // The cancel only posts: the loop ends on the relay thread, between its handlers.
      loopStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          token,
          std::function<void()>([this, &relayThread] { relayThread.Post([this] { EndLoop(); }); }));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result;
}

void RelayServer::Stop() {
  if (!isRunning_.exchange(false, std::memory_order_acq_rel)) {
    logger_.Error("Stopping Relay server on port {Port}", settings_.Port);
    return;
  }
  platform::host::SingleThreadContext* relayThread = nullptr;
  {
    std::lock_guard lock(loopMutex_);
    loopStop_.reset();
    relayThread = relayThread_;
  }
  // The transport and the loop's waits belong to the relay thread: they are torn down
  // there, or here once that thread no longer runs anything.
  struct Teardown {
    std::atomic<bool> claimed{false};
    std::promise<void> done;
  };
  auto teardown = std::make_shared<Teardown>();
  auto run = [this, teardown] {
    if (teardown->claimed.exchange(true)) return;
    try {
      StopOnRelayThread();
      teardown->done.set_value();
    } catch (...) {
      teardown->done.set_exception(std::current_exception());
    }
  };
  std::future<void> finished = teardown->done.get_future();
  if (relayThread == nullptr || relayThread->IsOwnerThread() || !relayThread->IsRunning()) {
    run();
  } else {
    relayThread->Post(run);
    // Work posted to a context that stops meanwhile is dropped: then it runs here.
    while (finished.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (!relayThread->IsRunning()) run();
    }
  }
  finished.get();
  scheduler_.Unbind();
  OnServerStopped.Raise();
}

void RelayServer::Dispose() {
  if (disposed_.exchange(true)) return;
  if (IsRunning()) Stop();
  transport_.SetEvents({});
  std::lock_guard lock(loopMutex_);
  loopStop_.reset();
  timer_.reset();
}

void RelayServer::SendToAll(const std::vector<PlayerId>& targets,
                            const platform::io::ByteWriter& writer, DeliveryMethod delivery) {
  const BatchedMessage message{writer.Data(), std::nullopt};
  SendEachToAll(targets, std::span(&message, 1), delivery);
}

void RelayServer::SendToAllExcept(const std::vector<PlayerId>& targets, PlayerId except,
                                  const platform::io::ByteWriter& writer, DeliveryMethod delivery) {
  const BatchedMessage message{writer.Data(), except};
  SendEachToAll(targets, std::span(&message, 1), delivery);
}

void RelayServer::SendEachToAll(const std::vector<PlayerId>& targets,
                                std::span<const BatchedMessage> messages,
                                DeliveryMethod delivery) {
  // Recipient by recipient: a player's peer is found once, and its queue takes all of the
  // batch while it is in cache (message by message, thousands of queues are walked again
  // for every message).
  const std::size_t count = targets.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (targets.size() != count) throw std::logic_error("Target list changed while sending");
    const PlayerId target = targets[i];
    const auto forTarget = [&](const BatchedMessage& m) { return m.except != target; };
    if (std::none_of(messages.begin(), messages.end(), forTarget)) continue;
    const ConnectedPlayer* recipient = players_.FindByPlayer(target);
    if (recipient == nullptr || !recipient->Peer) {
      logger_.Warning("Cannot send message to player {PlayerId}, peer ID not found", target);
      continue;
    }
    NetPeer& peer = *recipient->Peer;
    for (const BatchedMessage& message : messages) {
      if (forTarget(message)) SendToPeer(peer, message.bytes, delivery);
    }
  }
}

std::optional<platform::transport::SendRoom> RelayServer::QueueRoom(PlayerId player) const {
  const ConnectedPlayer* found = players_.FindByPlayer(player);
  if (found == nullptr || !found->Peer) return std::nullopt;
  platform::transport::SendRoom room = found->Peer->QueueRoom();
  // The connect notices pending for it are as good as queued: they go ahead of the next send.
  std::size_t cost = 0;
  connectNotices_.ForEachPendingFor(found->Peer->Id(), [&](std::span<const std::uint8_t> notice) {
    cost += NetPeer::QueuedCost(notice.size(), DeliveryMethod::ReliableOrdered);
  });
  room.queued += cost;
  room.room -= std::min(room.room, cost);
  return room;
}

std::optional<std::int32_t> RelayServer::GetMaxPacketSize(DeliveryMethod delivery) const {
  if (delivery == DeliveryMethod::ReliableOrdered) return std::nullopt;
  // Read from any thread: only whether a peer exists; the size is every peer's.
  if (!transport_.HasPeers()) return std::nullopt;
  const std::optional<std::size_t> size = NetPeer::MaxSinglePacketSize(delivery);
  if (!size) return std::nullopt;
  return static_cast<std::int32_t>(*size);
}

void RelayServer::SendControl(NetPeer& peer, const platform::io::ByteWriter& writer) {
  SendToPeer(peer, writer.Data(), DeliveryMethod::ReliableOrdered);
}

void RelayServer::DeliverIfReady(const ConnectedPlayer& recipient,
                                 std::span<const std::uint8_t> message, DeliveryMethod delivery) {
  if (!recipient.HandshakeCompleted || !recipient.Peer) return;
  SendToPeer(*recipient.Peer, message, delivery);
}

bool RelayServer::SendToPeer(NetPeer& peer, std::span<const std::uint8_t> message,
                             DeliveryMethod delivery) {
  // A refusal needs nothing more here. A reliable message that found no room has ended the
  // connection in the transport (its disconnect handling follows in the next service pass,
  // outside whatever walk over the tables sent it), and every later send to that peer is
  // refused, so the player never holds a stream with a hole; an unreliable one was dropped, as
  // its method allows. The transport counts each kind and logs their totals.
  //
  // Every send goes through here, so none can overtake the connect notices still pending for
  // its recipient: those are written first.
  if (!connectNotices_.Empty()) WriteConnectNoticesFor(peer);
  return peer.Send(message, delivery);
}

void RelayServer::WriteConnectNoticesFor(NetPeer& peer) {
  // Only a listed player hears of the others; its record holds this very peer.
  const ConnectedPlayer* record = players_.FindByPeer(peer.Id());
  if (record == nullptr || record->Peer.get() != &peer) return;
  TakeConnectNotices(peer);
}

void RelayServer::TakeConnectNotices(NetPeer& peer) {
  connectNotices_.TakeFor(peer.Id(), [&](std::span<const std::uint8_t> notice) {
    peer.Send(notice, DeliveryMethod::ReliableOrdered);
  });
}

void RelayServer::FlushConnectNotices() {
  if (connectNotices_.Empty()) return;
  for (const PlayerId other : players_.PlayerList()) {
    const ConnectedPlayer* record = players_.FindByPlayer(other);
    if (record != nullptr && record->Peer) TakeConnectNotices(*record->Peer);
  }
  connectNotices_.Clear();
}

void RelayServer::ReportPlayerCount() {
  const auto count = static_cast<std::int32_t>(static_cast<std::uint16_t>(players_.Count()));
  ITelemetryReporter* reporter = &telemetry_;
  if (!workers_.TryPost([reporter, count] { reporter->SendPlayerCountAsync(count); })) {
    logger_.Warning("Telemetry queue full, player count {Count} not reported", count);
  }
}

}  // namespace relay
