/*
 * Starts, runs and stops the UDP relay and holds the send paths its handlers share. Transport
 * callbacks only queue their events in scheduler_; each Tick on the relay thread raises the update
 * event, runs that queue and wakes the transport, so the player and peer tables stay with one
 * thread. StartAsync and RunAsync post their work to that thread and report through futures.
 * isRunning_ gates starting, running and stopping, while loopMutex_ guards the timer, the loop's
 * promise and the stop callback. Stop belongs after the loop has ended, and Dispose calls it when
 * it is still due.
 */
#include "relay/RelayServer.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace relay {

using multiplayer::PlayerId;
using platform::transport::ConnectionRequest;
using platform::transport::DeliveryMethod;
using platform::transport::DisconnectReason;
using platform::transport::NetPeer;

namespace {

platform::transport::TransportOptions MakeTransportOptions(const RelayServerSettings& settings) {
  // The setting is 32 bits wide but StartAsync narrows it to 16, so without this check 65537 would
  // silently bind port 1.
  if (settings.Port < 0 || settings.Port > 65535) {
    throw std::invalid_argument("Relay server port must be 0 to 65535, got " +
                                std::to_string(settings.Port));
  }
  if (settings.DebugSimulateLatency) {
    throw std::invalid_argument("Simulated latency is not available in this transport");
  }
  platform::transport::TransportOptions options;
  options.reuseAddress = true;
  options.ipv6Enabled = true;
  // The debug flag changes two options together: the timeout goes from 5,000 ms to 3,600,000 ms,
  // and unreachable peers are no longer dropped. A client paused at a breakpoint needs both to
  // stay connected.
  options.disconnectTimeoutMs = settings.DebugLongTimeout ? RelayServer::kDebugDisconnectTimeoutMs
                                                          : RelayServer::kDisconnectTimeoutMs;
  options.disconnectOnUnreachable = !settings.DebugLongTimeout;
  return options;
}

// What a cancelled loop wait reports, as the Warning's exception.
class OperationCanceledError : public std::runtime_error {
 public:
  // Built by EndLoop only to be logged; it is not thrown there.
  OperationCanceledError() : std::runtime_error("The operation was canceled.") {}
};

}  // namespace

RelayServer::RelayServer(RelayServerSettings settings, IRelayWorldView& world,
                         PeerManager& peerManager, ConnectionTicketStore& ticketStore,
                         ITelemetryReporter& telemetry, platform::host::WorkerPool& workers,
                         platform::logging::Logger logger)
    : settings_(settings),
      world_(world),
      peerManager_(peerManager),
      ticketStore_(ticketStore),
      telemetry_(telemetry),
      workers_(workers),
      logger_(std::move(logger)),
      scheduler_(context_, logger_),
      transport_(MakeTransportOptions(settings_)) {
  // Subscribing comes last because the callbacks capture this and use scheduler_ and messagePool_,
  // which must be constructed by then.
  SubscribeTransport();
}

RelayServer::~RelayServer() {
  // A destructor is noexcept by default, so an exception leaving Dispose would terminate the
  // process. After an explicit Dispose this call does nothing.
  try {
    Dispose();
  } catch (const std::exception& e) {
    logger_.Error(e, "Error disposing Relay server on port {Port}", settings_.Port);
  }
}

void RelayServer::SubscribeTransport() {
  platform::transport::ServerEvents events;
  // Each callback hands its event to the relay thread, in the order the transport raised
  // them; a received message travels as a private copy (the transport reuses its buffer).
  events.onConnectionRequest = [this](const std::shared_ptr<ConnectionRequest>& request) {
    scheduler_.Schedule(
        [](IRelayServerNetworkThreadContext&, RelayServer* self,
           const std::shared_ptr<ConnectionRequest>& r) { self->HandleConnectionRequest(r); },
        this, request);
  };
  events.onPeerConnected = [this](const std::shared_ptr<NetPeer>& peer) {
    scheduler_.Schedule([](IRelayServerNetworkThreadContext&, RelayServer* self,
                           const std::shared_ptr<NetPeer>& p) { self->HandlePeerConnected(p); },
                        this, peer);
  };
  events.onPeerDisconnected = [this](const std::shared_ptr<NetPeer>& peer, DisconnectReason reason,
                                     std::span<const std::uint8_t>) {
    scheduler_.Schedule(
        [](IRelayServerNetworkThreadContext&, RelayServer* self, const std::shared_ptr<NetPeer>& p,
           DisconnectReason r) { self->HandlePeerDisconnected(p, r); },
        this, peer, reason);
  };
  events.onMessageReceived = [this](const std::shared_ptr<NetPeer>& peer,
                                    std::span<const std::uint8_t> message, std::uint8_t,
                                    DeliveryMethod method) {
    // HandleReceive gets a view into the pooled copy, not the copy itself, so whatever must
    // outlive the queued operation has to be copied out of it.
    scheduler_.Schedule(
        [](IRelayServerNetworkThreadContext&, RelayServer* self, const std::shared_ptr<NetPeer>& p,
           const PooledMessage& m, DeliveryMethod d) { self->HandleReceive(p, m.Bytes(), d); },
        this, peer, messagePool_.Copy(message), method);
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
  // Set before the post, not inside it, so a second StartAsync is refused at once and a RunAsync
  // issued right after this call passes its own check.
  isRunning_.store(true, std::memory_order_release);
  // A std::promise cannot be copied; holding it by shared pointer keeps the posted lambda copyable
  // and the promise alive until the lambda has run.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  relayThread.Post([this, done, token] {
    try {
      scheduler_.BindToCurrentThread();
      if (!transport_.Start(static_cast<std::uint16_t>(settings_.Port))) {
        const std::string error = transport_.LastError();
        logger_.Error("Failed to bind UDP port {Port}: {Error}", settings_.Port, error);
        // Undoes the binding and the flag, so a later StartAsync is not refused as already
        // running. The throw below goes to the catch at the end, which turns it into the future's
        // failure.
        scheduler_.Unbind();
        isRunning_.store(false, std::memory_order_release);
        throw std::runtime_error("Failed to bind UDP port " + std::to_string(settings_.Port) +
                                 ": " + error);
      }
      // Both events are raised before the promise is fulfilled, so whoever waits on the future
      // resumes after the starting handlers have finished.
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
      // Held until the stop callback is stored. If the token is already cancelled,
      // std::stop_callback runs its function inside its own constructor; calling EndLoop directly
      // there would lock this mutex twice on one thread, which is why the function posts instead.
      std::lock_guard lock(loopMutex_);
      // Stored before the stop callback exists, so that EndLoop finds a promise to complete
      // however early the cancel comes.
      loopDone_ = done;
      timer_ = std::make_unique<platform::host::PeriodicTimer>(relayThread, kLoopPeriod,
                                                               [this] { Tick(); });
      // Logs the port really bound, because settings_.Port may be 0.
      logger_.Information("Running server on port {Port}", static_cast<std::int32_t>(LocalPort()));
      timer_->Start();
      // The cancel only posts: the loop ends on the relay thread, between ticks.
      loopStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
          token,
          std::function<void()>([this, &relayThread] { relayThread.Post([this] { EndLoop(); }); }));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return result;
}

void RelayServer::EndLoop() {
  std::shared_ptr<std::promise<void>> done;
  {
    std::lock_guard lock(loopMutex_);
    if (timer_) timer_->Cancel();
    // Moving the pointer out leaves loopDone_ null, so a second EndLoop returns early and the
    // promise is completed once. It is completed after the lock is released, since the thread it
    // wakes may go straight to Stop, which takes the same mutex.
    done = std::move(loopDone_);
  }
  if (!done) return;
  logger_.Warning(OperationCanceledError(), "Server loop was cancelled");
  done->set_value();
}

// Each step has its own try block, so a failing update handler neither stops the queued network
// work nor ends the loop. Handlers run before the queue: what a queued operation changes in the
// tables reaches OnServerUpdate on the next tick, 5 ms later by the loop period.
void RelayServer::Tick() {
  try {
    if (OnServerUpdate.HasHandlers()) OnServerUpdate.Raise(context_);
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
  try {
    scheduler_.Update();
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
  try {
    transport_.Wake();
  } catch (const std::exception& e) {
    logger_.Error(e, "Unhandled exception in server polling thread");
  }
}

void RelayServer::Stop() {
  // The exchange lets just one of several concurrent callers do the stopping; the others log the
  // line and return.
  if (!isRunning_.exchange(false, std::memory_order_acq_rel)) {
    logger_.Error("Stopping Relay server on port {Port}", settings_.Port);
    return;
  }
  {
    std::lock_guard lock(loopMutex_);
    // Destroying a stop_callback waits for its function if that is running on another thread.
    // Waiting with the mutex held cannot deadlock, because the function only posts and does not
    // take the mutex.
    loopStop_.reset();
    if (timer_) timer_->Cancel();
  }
  transport_.Stop();
  scheduler_.Unbind();
  OnServerStopped.Raise();
}

void RelayServer::Dispose() {
  if (disposed_.exchange(true)) return;
  if (IsRunning()) Stop();
  // The callbacks hold a raw this, so they are removed before the server's members go away.
  transport_.SetEvents({});
  // Taken only after Stop has returned, because Stop locks the same non-recursive mutex.
  std::lock_guard lock(loopMutex_);
  loopStop_.reset();
  timer_.reset();
}

void RelayServer::SendToAll(const std::vector<PlayerId>& targets,
                            const platform::io::ByteWriter& writer, DeliveryMethod delivery) {
  SendWalk(targets, nullptr, writer, delivery);
}

void RelayServer::SendToAllExcept(const std::vector<PlayerId>& targets, PlayerId except,
                                  const platform::io::ByteWriter& writer, DeliveryMethod delivery) {
  SendWalk(targets, &except, writer, delivery);
}

// Shared by both public sends; a null except means nobody is left out. With targets 4, 9, 12 and
// except 9, players 4 and 12 get the message. It reads PlayerPeers, so it must run on the relay
// thread.
void RelayServer::SendWalk(const std::vector<PlayerId>& targets, const PlayerId* except,
                           const platform::io::ByteWriter& writer, DeliveryMethod delivery) {
  const std::size_t count = targets.size();
  for (std::size_t i = 0; i < count; ++i) {
    // The list is the caller's own, not a copy. If it grew or shrank during the walk, the index
    // could skip a player, send twice or run past the end, so the walk stops with an exception.
    if (targets.size() != count) throw std::logic_error("Target list changed while sending");
    const PlayerId target = targets[i];
    if (except != nullptr && target == *except) continue;
    const auto it = context_.PlayerPeers.find(target);
    // One player without a peer is logged and passed over; the remaining targets still get the
    // message.
    if (it == context_.PlayerPeers.end()) {
      logger_.Warning("Cannot send message to player {PlayerId}, peer ID not found", target);
      continue;
    }
    it->second->Send(writer.Data(), delivery);
    transport_.Wake();
  }
}

// An empty result tells the caller not to split its messages. It is returned for ReliableOrdered,
// and also when there is no peer to ask or the peer gives no size.
std::optional<std::int32_t> RelayServer::GetMaxPacketSize(DeliveryMethod delivery) const {
  if (delivery == DeliveryMethod::ReliableOrdered) return std::nullopt;
  const std::shared_ptr<NetPeer> peer = transport_.FirstPeer();
  if (!peer) return std::nullopt;
  const std::optional<std::size_t> size = peer->GetMaxSinglePacketSize(delivery);
  if (!size) return std::nullopt;
  return static_cast<std::int32_t>(*size);
}

// Unlike DeliverIfReady, this does not look at the handshake mark, so it also reaches a peer whose
// handshake is still open.
void RelayServer::SendControl(NetPeer& peer, const platform::io::ByteWriter& writer) {
  peer.Send(writer.Data(), DeliveryMethod::ReliableOrdered);
  transport_.Wake();
}

void RelayServer::DeliverIfReady(NetPeer& peer, std::span<const std::uint8_t> message,
                                 DeliveryMethod delivery) {
  // The mark is looked up by the transport's peer id, not by PlayerId.
  if (!peerManager_.IsHandshakeCompleted(peer.Id())) return;
  peer.Send(message, delivery);
  transport_.Wake();
}

void RelayServer::ReportPlayerCount() {
  // Counted here because the table belongs to the relay thread, while the job runs on a worker.
  // The count passes through 16 bits, so 65,536 would be reported as 0.
  const auto count =
      static_cast<std::int32_t>(static_cast<std::uint16_t>(context_.ConnectedPlayerList.size()));
  ITelemetryReporter* reporter = &telemetry_;
  // The job captures the reporter and the number but not the server, so only the reporter has to
  // outlive it. A full queue loses this report instead of blocking the relay thread.
  if (!workers_.TryPost([reporter, count] { reporter->SendPlayerCountAsync(count); })) {
    logger_.Warning("Telemetry queue full, player count {Count} not reported", count);
  }
}

}  // namespace relay
