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
#include <unordered_map>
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
#include "relay/logging/CappedLog.h"
#include "relay/server/BadInputLog.h"
#include "relay/server/ConnectNotices.h"
#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/IRelayServer.h"
#include "relay/server/IRelayWorldView.h"
#include "relay/server/ITelemetryReporter.h"
#include "relay/server/PeerManager.h"
#include "relay/server/RelayNetworkThreadContext.h"
#include "relay/server/ServerEventHandlerTable.h"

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
  // Whether the transport's send calls may leave the relay thread (TransportOptions::
  // sendThread): by default only in the passes that find the relay thread behind on its reads,
  // so that the kernel's send path then takes another core. Off: the relay thread sends itself
  // (tests run every choice).
  platform::transport::SendThreadUse SendThread = platform::transport::SendThreadUse::WhileBehind;
};

// The UDP relay: admission by ticket, handshake, routing of custom events, areas and the
// 5 ms server loop on the relay thread.
//
// Threading: the relay thread owns the transport. While the loop runs it waits on the
// UDP sockets, on the network scheduler's wake-up (work queued by other threads) and on
// the 5 ms tick; a datagram is handled as it arrives (its events run here, and what they
// send leaves at the end of the pass), queued work runs at once, and the tick keeps the
// timed work (OnServerUpdate, the transport's timers). Other threads reach the relay's
// state only through the network scheduler. Call order: construct; subscribe events,
// fill ServerEventHandlers, add validators; StartAsync; RunAsync; Stop; Dispose.
class RelayServer final : public IRelayServer {
 public:
  static constexpr std::chrono::milliseconds kLoopPeriod{5};
  static constexpr int kDisconnectTimeoutMs = 5000;
  static constexpr int kDebugDisconnectTimeoutMs = 3'600'000;
  // Control messages start in a writer of this capacity (it grows by doubling).
  static constexpr std::size_t kControlMessageCapacity = 64;
  // Lines a second of the refused connection requests, and of the routine lines (areas ending,
  // a player's record changing); each kind apart from the refused client messages.
  static constexpr int kAdmissionLinesPerSecond = BadInputLog::kDefaultLinesPerSecond;
  static constexpr int kRoutineLinesPerSecond = 50;
  // A ticket a connection gave back (see givenBack_) is taken back this many times at most: a
  // client that missed one accept gets the next, and a sender that never sees our packets
  // cannot cycle one request through connections without end (each one sends its handshake
  // to the address the request names).
  static constexpr std::uint8_t kMaxTicketTakesBack = 3;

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
  // Ends a loop still running (its RunAsync future completes), stops the transport on the
  // relay thread (a disconnect to every peer, no per-player disconnect handling), unbinds
  // the network scheduler and raises OnServerStopped on the caller's thread. Any thread
  // but the relay thread's handlers.
  void Stop();
  // Stops a running server, then unsubscribes the transport callbacks. Idempotent.
  void Dispose();

  bool IsRunning() const { return isRunning_.load(std::memory_order_acquire); }
  // The bound UDP port while running (the chosen one when Port is 0).
  std::uint16_t LocalPort() const { return transport_.LocalPort(); }
  // The transport's counters (refusals of its inbound share among them); on the relay thread.
  platform::transport::TransportStatistics TransportCounters() const {
    return transport_.Statistics();
  }

  void KickPlayer(const platform::io::Guid& user, std::uint8_t reason) override;
  void SendToAll(const std::vector<multiplayer::PlayerId>& targets,
                 const platform::io::ByteWriter& writer,
                 platform::transport::DeliveryMethod delivery) override;
  void SendToAllExcept(const std::vector<multiplayer::PlayerId>& targets,
                       multiplayer::PlayerId except, const platform::io::ByteWriter& writer,
                       platform::transport::DeliveryMethod delivery) override;
  void SendEachToAll(const std::vector<multiplayer::PlayerId>& targets,
                     std::span<const BatchedMessage> messages,
                     platform::transport::DeliveryMethod delivery) override;
  std::optional<platform::transport::SendRoom> QueueRoom(
      multiplayer::PlayerId player) const override;
  const ConnectedPlayerTable& ConnectedPlayers() const override { return players_; }
  std::optional<std::int32_t> GetMaxPacketSize(
      platform::transport::DeliveryMethod delivery) const override;
  std::optional<GivenBackTicket> GivenBackFor(
      const platform::transport::ConnectionRequest& request) const override;

  // Filled before the relay starts; read by the relay thread.
  ServerEventHandlerTable ServerEventHandlers;
  NetworkScheduler& GetNetworkScheduler() { return scheduler_; }
  // The tables; relay thread only (tests and diagnostics read them through the scheduler).
  const RelayNetworkThreadContext& NetworkContext() const { return context_; }
  // Who is connected, for other threads: never waits for the relay thread.
  const ConnectedPlayersView& PlayersView() const { return players_.View(); }

 private:
  // Transport callbacks: raised on the relay thread inside a service pass.
  void SubscribeTransport();
  // Loop (RelayServerLoop.cpp).
  struct LoopWaits;
  void Tick();
  void EndLoop();
  void ArmLoopWaits();
  void CloseLoopWaits();
  // Serves descriptor `index` of the waits (a socket, or the wake-up) now and again while
  // it stays readable, then waits for it.
  void Watch(const std::weak_ptr<LoopWaits>& waits, std::size_t index);
  void ServeReady(const std::weak_ptr<LoopWaits>& waits, std::size_t index);
  void ServeTransport();
  void RunQueuedWork();
  void StopOnRelayThread();
  // Admission (RelayServerAdmission.cpp).
  void HandleConnectionRequest(
      const std::shared_ptr<platform::transport::ConnectionRequest>& request);
  // How a connection was admitted: the ticket it used, its request's connection time and the
  // address and port it came from (the connection's), the ticket its handshake hands out, and
  // how often the used ticket was given back before.
  struct Admission {
    multiplayer::ConnectionTicket used;
    std::int64_t connectTime = 0;
    platform::transport::Endpoint remote;
    platform::io::Guid user;
    multiplayer::ConnectionTicket issued;
    std::uint8_t takenBack = 0;
  };
  // The accepted peer's connect handling; a failure ends the peer, then throws.
  void ContinueAccepted(const std::shared_ptr<platform::transport::NetPeer>& peer,
                        multiplayer::PlayerId player, const Admission& admission);
  bool CompletePeerConnected(const std::shared_ptr<platform::transport::NetPeer>& peer,
                             multiplayer::PlayerId player, Admission admission, bool& recorded);
  // The admission of the connection that gave `ticket` back, for a repeat of that same request
  // from that connection's address and port (a client repeats from the socket it connects
  // from) while the user still holds the ticket its handshake issued; the record is used up.
  // A request from anywhere else leaves the record for its owner.
  std::optional<Admission> TryTakeGivenBack(const multiplayer::ConnectionTicket& ticket,
                                            std::int64_t connectTime,
                                            const platform::transport::Endpoint& from);
  // Names the request whose validators run, when admission let it through on a given-back
  // ticket, for GivenBackFor; relay thread only.
  class ValidatingScope {
   public:
    ValidatingScope(RelayServer& server, const platform::transport::ConnectionRequest& request,
                    const std::optional<GivenBackTicket>& givenBack);
    ~ValidatingScope();
    ValidatingScope(const ValidatingScope&) = delete;
    ValidatingScope& operator=(const ValidatingScope&) = delete;

   private:
    RelayServer& server_;
  };
  // A connection ended: its ticket is given back when nothing after its accept reached it.
  void GiveBackTicket(const platform::transport::NetPeer& peer);
  void HandlePeerDisconnected(const std::shared_ptr<platform::transport::NetPeer>& peer,
                              platform::transport::DisconnectReason reason);
  void HandleKick(const platform::io::Guid& user, std::uint8_t reason);
  void ReportPlayerCount();
  // Routing and areas (RelayServerRouting.cpp).
  void HandleReceive(const std::shared_ptr<platform::transport::NetPeer>& peer,
                     std::span<const std::uint8_t> message,
                     platform::transport::DeliveryMethod delivery);
  // `senderRecord` is the sender's record, found once per message: routing only sends, and a
  // send ends no connection within the call, so it stays valid throughout.
  void RouteCustomEvent(const platform::transport::NetPeer& sender,
                        const ConnectedPlayer& senderRecord, platform::io::ByteReader& reader,
                        std::span<const std::uint8_t> message, multiplayer::RelayMessageCode code,
                        platform::transport::DeliveryMethod delivery);
  void RouteToArea(const platform::transport::NetPeer& sender, const ConnectedPlayer& senderRecord,
                   std::span<const std::uint8_t> message,
                   platform::transport::DeliveryMethod delivery, bool includeSender);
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
  void DeliverIfReady(const ConnectedPlayer& recipient, std::span<const std::uint8_t> message,
                      platform::transport::DeliveryMethod delivery);
  void SendControl(platform::transport::NetPeer& peer, const platform::io::ByteWriter& writer);
  // Every send of the relay: queues the message and wakes the transport; false, with nothing
  // queued, when the transport refused it (see the definition for what follows).
  bool SendToPeer(platform::transport::NetPeer& peer, std::span<const std::uint8_t> message,
                  platform::transport::DeliveryMethod delivery);
  // Writes the pending connect notices to every listed player, each player's at once (a
  // Flush then sends them); nothing when none is pending.
  void FlushConnectNotices();
  // The connect notices still pending for the peer, ahead of anything else sent to it.
  void WriteConnectNoticesFor(platform::transport::NetPeer& peer);
  // Writes the notices still pending for the peer, whoever it is.
  void TakeConnectNotices(platform::transport::NetPeer& peer);

  const RelayServerSettings settings_;
  IRelayWorldView& world_;
  PeerManager& peerManager_;
  // The peer manager's table of connected players: the relay's routing, areas and events
  // read and change the same records.
  ConnectedPlayerTable& players_;
  ConnectionTicketStore& ticketStore_;
  ITelemetryReporter& telemetry_;
  platform::host::WorkerPool& workers_;
  const platform::logging::Logger logger_;
  // Every line a client's input can cause goes through one of these caps, each kind under its
  // own so that a flood of one never hides another: refused client messages, refused
  // connection requests, and the routine lines of players' comings and goings.
  BadInputLog badInput_{logger_};
  CappedLog admissionLog_{logger_, kAdmissionLinesPerSecond,
                          "{Suppressed} more connection refusals were not logged"};
  CappedLog routineLog_{logger_, kRoutineLinesPerSecond,
                        "{Suppressed} more routine lines were not logged"};

  // The connect notices of the latest newcomers, not yet written to every other player: at
  // most ConnectNotices::kMaxPending connects, all written before the service pass that
  // admitted them ends. Relay thread only.
  ConnectNotices connectNotices_;

  RelayNetworkThreadContext context_{players_};
  NetworkScheduler scheduler_;
  // Served by the relay thread.
  platform::transport::NetServer transport_;
  // eventfd the scheduler signals when another thread queues work.
  int wakeFd_ = -1;

  std::atomic<bool> isRunning_{false};
  std::atomic<bool> disposed_{false};

  // Loop state; touched on the relay thread, and by Stop.
  std::mutex loopMutex_;  // guards the members below
  platform::host::SingleThreadContext* relayThread_ = nullptr;
  std::unique_ptr<platform::host::PeriodicTimer> timer_;
  std::shared_ptr<std::promise<void>> loopDone_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> loopStop_;
  // The loop's waits on the sockets and the wake-up; relay thread only.
  std::shared_ptr<LoopWaits> waits_;

  // Relay thread only. The admission of each connected peer, by transport peer id, until its
  // connection ends; then, when nothing after its accept was known to reach the client (its
  // client may have missed the accept and repeats the same request, with the ticket that
  // handshake replaced), the used ticket is given back for kGiveBackMs, to that connection's
  // address and port only. Bounded by the peers, and by kMaxGivenBack: keyed by the used ticket,
  // which the store had issued (one record a ticket, however many addresses send its request),
  // and when full, the records that can no longer be taken make room (of one user's records,
  // only the newest can be taken).
  static constexpr std::chrono::milliseconds kGiveBackMs{5000};
  static constexpr std::size_t kMaxGivenBack = PeerManager::kMaxConnectedPlayers;
  struct GivenBack {
    Admission admission;
    std::chrono::steady_clock::time_point until;
  };
  std::unordered_map<std::int32_t, Admission> admissions_;
  std::unordered_map<multiplayer::ConnectionTicket, GivenBack> givenBack_;
  // The request whose validators run, when admission let it through on a given-back ticket.
  const platform::transport::ConnectionRequest* validating_ = nullptr;
  GivenBackTicket validatingGivenBack_;
};

}  // namespace relay
