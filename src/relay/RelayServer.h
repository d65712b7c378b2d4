#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/Ids.h"
#include "multiplayer/PendingActionScheduler.h"
#include "platform/host/PeriodicTimer.h"
#include "platform/host/SingleThreadContext.h"
#include "platform/host/WorkerPool.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/NetServer.h"
#include "relay/BadInputLog.h"
#include "relay/ConnectionTicketStore.h"
#include "relay/IRelayServer.h"
#include "relay/IRelayWorldView.h"
#include "relay/ITelemetryReporter.h"
#include "relay/MessageBufferPool.h"
#include "relay/PeerManager.h"
#include "relay/RelayNetworkThreadContext.h"
#include "relay/ServerEventHandlerTable.h"

namespace relay {

// The relay thread's queue of handed-over work. Operations run as op(context, args...).
using NetworkScheduler = multiplayer::PendingActionUpdater<IRelayServerNetworkThreadContext&>;

// The relay's transport settings that the composition chooses.
struct RelayServerSettings {
  // UDP port, bound on every IPv4 and IPv6 address. 0 picks a free port (tests).
  std::int32_t Port = 0;
  // Debugging a client under a debugger: one-hour disconnect timeout, unreachable peers kept.
  bool DebugLongTimeout = false;
  // Simulated latency: not offered by this transport; true is refused at construction.
  bool DebugSimulateLatency = false;
};

// The UDP relay: admission by ticket, handshake, routing of custom events, areas and the
// 5 ms server loop on the relay thread.
//
// Threading: transport callbacks only hand their events to the relay thread through the
// network scheduler; everything else below runs there. Call order: construct; subscribe
// events, fill ServerEventHandlers, add validators; StartAsync; RunAsync; Stop; Dispose.
class RelayServer final : public IRelayServer {
 public:
  static constexpr std::chrono::milliseconds kLoopPeriod{5};
  static constexpr int kDisconnectTimeoutMs = 5000;
  static constexpr int kDebugDisconnectTimeoutMs = 3'600'000;
  // Control messages start in a writer of this capacity (it grows by doubling).
  static constexpr std::size_t kControlMessageCapacity = 64;

  RelayServer(RelayServerSettings settings, IRelayWorldView& world, PeerManager& peerManager,
              ConnectionTicketStore& ticketStore, ITelemetryReporter& telemetry,
              platform::host::WorkerPool& workers, platform::logging::Logger logger);
  // Disposes.
  ~RelayServer() override;
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Sets IsRunning and returns; the rest runs on `relayThread`: bind the network scheduler
  // to it, bind the UDP port, raise OnServerStarting then OnServerStarted. The future fails
  // when the port cannot be bound (after an Error line naming the port; IsRunning is
  // cleared again) or a starting handler throws. On a running server: Error line, a
  // completed future, nothing else. Never wait on the future from the relay thread.
  std::future<void> StartAsync(platform::host::SingleThreadContext& relayThread,
                               std::stop_token token = {});
  // Runs the server loop on `relayThread` until `token` is cancelled; the future completes
  // when the loop ended. On a server that is not running: Error line, completed future.
  std::future<void> RunAsync(platform::host::SingleThreadContext& relayThread,
                             std::stop_token token);
  // Stops the transport (a disconnect to every peer, no per-player disconnect handling),
  // unbinds the network scheduler and raises OnServerStopped. Any thread, after the loop.
  void Stop();
  // Stops a running server, then unsubscribes the transport callbacks. Idempotent.
  void Dispose();

  bool IsRunning() const { return isRunning_.load(std::memory_order_acquire); }
  // The bound UDP port while running (the chosen one when Port is 0).
  std::uint16_t LocalPort() const { return transport_.LocalPort(); }

  void KickPlayer(const platform::io::Guid& user, std::uint8_t reason) override;
  void SendToAll(const std::vector<multiplayer::PlayerId>& targets,
                 const platform::io::ByteWriter& writer,
                 platform::transport::DeliveryMethod delivery) override;
  void SendToAllExcept(const std::vector<multiplayer::PlayerId>& targets,
                       multiplayer::PlayerId except, const platform::io::ByteWriter& writer,
                       platform::transport::DeliveryMethod delivery) override;
  std::optional<std::int32_t> GetMaxPacketSize(
      platform::transport::DeliveryMethod delivery) const override;

  // Filled before the relay starts; read by the relay thread.
  ServerEventHandlerTable ServerEventHandlers;
  NetworkScheduler& GetNetworkScheduler() { return scheduler_; }
  // The tables; relay thread only (tests and diagnostics read them through the scheduler).
  const RelayNetworkThreadContext& NetworkContext() const { return context_; }

 private:
  // Transport callbacks: hand over only.
  void SubscribeTransport();
  // Loop.
  void Tick();
  void EndLoop();
  // Admission (RelayServerAdmission.cpp).
  void HandleConnectionRequest(
      const std::shared_ptr<platform::transport::ConnectionRequest>& request);
  void HandlePeerConnected(const std::shared_ptr<platform::transport::NetPeer>& peer);
  bool CompletePeerConnected(const std::shared_ptr<platform::transport::NetPeer>& peer,
                             multiplayer::PlayerId player, bool& recorded);
  void HandlePeerDisconnected(const std::shared_ptr<platform::transport::NetPeer>& peer,
                              platform::transport::DisconnectReason reason);
  void HandleKick(const platform::io::Guid& user, std::uint8_t reason);
  void ReportPlayerCount();
  // Routing and areas (RelayServerRouting.cpp).
  void HandleReceive(const std::shared_ptr<platform::transport::NetPeer>& peer,
                     std::span<const std::uint8_t> message,
                     platform::transport::DeliveryMethod delivery);
  void RouteCustomEvent(const platform::transport::NetPeer& sender, multiplayer::PlayerId senderId,
                        platform::io::ByteReader& reader, std::span<const std::uint8_t> message,
                        multiplayer::RelayMessageCode code,
                        platform::transport::DeliveryMethod delivery);
  void RouteToArea(const platform::transport::NetPeer& sender, multiplayer::PlayerId senderId,
                   std::span<const std::uint8_t> message,
                   platform::transport::DeliveryMethod delivery, bool includeSender,
                   bool logWithoutEntry);
  void RouteToEntityOwner(platform::io::ByteReader& reader, std::span<const std::uint8_t> message,
                          platform::transport::DeliveryMethod delivery);
  void RouteToTargets(const multiplayer::CustomRelayEventHeader& header,
                      std::span<const std::uint8_t> message,
                      platform::transport::DeliveryMethod delivery);
  void HandleAreaRequest(const std::shared_ptr<platform::transport::NetPeer>& sender,
                         multiplayer::PlayerId senderId, platform::io::ByteReader& reader);
  void JoinArea(const std::shared_ptr<platform::transport::NetPeer>& sender,
                multiplayer::PlayerId player, multiplayer::AreaId area);
  void RemovePlayerFromArea(const std::shared_ptr<platform::transport::NetPeer>& peer,
                            multiplayer::PlayerId player);
  // Delivers to a recipient with a handshake mark; others are skipped silently.
  void DeliverIfReady(platform::transport::NetPeer& peer, std::span<const std::uint8_t> message,
                      platform::transport::DeliveryMethod delivery);
  void SendControl(platform::transport::NetPeer& peer, const platform::io::ByteWriter& writer);
  void SendWalk(const std::vector<multiplayer::PlayerId>& targets,
                const multiplayer::PlayerId* except, const platform::io::ByteWriter& writer,
                platform::transport::DeliveryMethod delivery);

  const RelayServerSettings settings_;
  IRelayWorldView& world_;
  PeerManager& peerManager_;
  ConnectionTicketStore& ticketStore_;
  ITelemetryReporter& telemetry_;
  platform::host::WorkerPool& workers_;
  const platform::logging::Logger logger_;
  // Every line a client's input can cause goes through this cap.
  BadInputLog badInput_{logger_};

  RelayNetworkThreadContext context_;
  // Declared before the scheduler: queued messages return their buffers on destruction.
  MessageBufferPool messagePool_;
  NetworkScheduler scheduler_;
  platform::transport::NetServer transport_;

  std::mutex pendingLock_;  // guards pendingPlayerId_ and the accept that reads it
  multiplayer::PlayerId pendingPlayerId_;
  // Set inside an accept whose peer-connected handling failed; read after the accept.
  std::exception_ptr connectFailure_;
  // The peer being disconnected because its connect handling failed half-way.
  std::optional<std::int32_t> abandoningPeer_;

  std::atomic<bool> isRunning_{false};
  std::atomic<bool> disposed_{false};

  // Loop state; touched on the relay thread, and by Stop once the loop has ended.
  std::mutex loopMutex_;  // guards the members below
  std::unique_ptr<platform::host::PeriodicTimer> timer_;
  std::shared_ptr<std::promise<void>> loopDone_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> loopStop_;
};

}  // namespace relay
