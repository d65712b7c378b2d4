#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/DisconnectedReason.h"
#include "platform/host/Clock.h"
#include "platform/logging/Logger.h"
#include "relay/agones/IAgonesSdk.h"
#include "relay/agones/ServerInfoHolder.h"
#include "relay/agones/ShutdownHelper.h"
#include "relay/server/IRelayServer.h"

namespace relay::agones {

// The orchestration module as the game module's allocation handler sees it.
class IAgonesServerManager {
 public:
  virtual ~IAgonesServerManager() = default;
  // Raised after every handled game-server update, with that update.
  RelayEvent<const sdk::GameServer&> OnServerAlloc;
};

// Ties the relay's life to the orchestrator: readiness during the relay's start (retried with
// back-off), health every second while it runs, the game-server watch (allocation data, the
// tickets assigned to this server), admission of assigned tickets only, and the list
// "connectedPlayers" kept equal to the connected users. Attaches itself to the relay in the
// constructor, so it must be built before the relay starts.
class AgonesServerManager final : public IAgonesServerManager {
 public:
  static constexpr std::chrono::seconds kFirstReadyDelay{1};
  static constexpr std::chrono::seconds kMaxReadyDelay{10};
  static constexpr std::chrono::milliseconds kHealthInterval{1000};
  // List updates waiting for the SDK; beyond this the SDK is stalled and updates are dropped.
  static constexpr std::size_t kMaxPendingListCalls = 1024;

  static constexpr const char* kAssignedPlayers = "assignedPlayers";
  static constexpr const char* kConnectedPlayers = "connectedPlayers";
  static constexpr const char* kServerIdAnnotation = "serverId";
  static constexpr const char* kLastAllocatedAnnotation = "agones.dev/last-allocated";

  AgonesServerManager(IRelayServer& relay, IAgonesSDK& agones, IServerInfoHolder& serverInfo,
                      ShutdownHelper& shutdownHelper, platform::logging::Logger logger,
                      platform::host::IClock& clock = platform::host::SystemClock());
  // Detaches from the relay in reverse order and ends the health loop and the list worker.
  ~AgonesServerManager() override;
  AgonesServerManager(const AgonesServerManager&) = delete;
  AgonesServerManager& operator=(const AgonesServerManager&) = delete;

  // The connection validator: only tickets of the latest "assignedPlayers" list pass.
  bool OnCanConnect(const multiplayer::ConnectionTicket& ticket, std::string_view remote,
                    std::optional<multiplayer::DisconnectedReason>& reason);
  // The watch callback. Never throws: a bad update is logged and what it did so far stays.
  void GameServerUpdateCallback(const sdk::GameServer& gameServer);
  // Blocks until every queued list update ran (for tests and orderly stops).
  void WaitForListCalls();

 private:
  void OnServerStarting(std::stop_token token);
  void OnServerStarted();
  void OnServerStopped();
  void HandleUpdate(const sdk::GameServer& gameServer);
  void HealthLoop(std::stop_token stop);
  void EnqueueListCall(std::function<void()> call, std::function<void()> always);
  void ListWorker();

  IRelayServer& relay_;
  IAgonesSDK& agones_;
  IServerInfoHolder& serverInfo_;
  ShutdownHelper& shutdownHelper_;
  platform::logging::Logger logger_;
  platform::host::IClock& clock_;

  std::stop_source stop_;
  std::mutex ticketsMutex_;  // guards allowedTickets_
  std::unordered_set<multiplayer::ConnectionTicket> allowedTickets_;

  // The list calls run one at a time, first come first served, on one worker.
  struct ListCall {
    std::function<void()> call;
    std::function<void()> always;
  };
  std::mutex listMutex_;  // guards listCalls_, listBusy_, listStopping_
  std::condition_variable listChanged_;
  std::deque<ListCall> listCalls_;
  bool listBusy_ = false;
  bool listStopping_ = false;
  std::thread listWorker_;
  std::thread health_;

  RelayEventToken startingToken_ = 0;
  RelayEventToken startedToken_ = 0;
  RelayEventToken stoppedToken_ = 0;
  RelayEventToken validatorToken_ = 0;
  RelayEventToken connectedToken_ = 0;
  RelayEventToken disconnectedToken_ = 0;
};

}  // namespace relay::agones
