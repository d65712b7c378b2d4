#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <unordered_map>

#include "multiplayer/PendingActionScheduler.h"
#include "multiplayer/Store.h"
#include "platform/ecs/CommandBuffer.h"
#include "platform/logging/Logger.h"
#include "relay/logging/LogLineBudget.h"
#include "relay/replication/Stopwatch.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// Hands world changes to the relay thread; actions run as op(commandBuffer, args...).
using EcsScheduler = multiplayer::PendingActionUpdater<platform::ecs::CommandBuffer&>;

// Drives the networked world from the relay loop: every relay tick plays back the world's
// command buffer and runs the work other threads queued; the systems run at most once per
// kSystemIntervalMs. Each of those three steps is guarded on its own, so a failure in one is
// logged and never skips the others. Within the system run, each system is guarded on its own
// too (the world's system groups report to this loop): a failing system skips only itself, and
// a system failing on every run is logged at most once per second.
class ServerEcsUpdateLoop {
 public:
  static constexpr std::int64_t kSystemIntervalMs = 16;
  // Lines per second for the failures of one system.
  static constexpr int kSystemFailureLinesPerSecond = 1;

  ServerEcsUpdateLoop(multiplayer::Store& world, IRelayServer& relayServer,
                      platform::logging::Logger logger,
                      const platform::host::IClock& clock = platform::host::SystemClock());
  ~ServerEcsUpdateLoop();
  ServerEcsUpdateLoop(const ServerEcsUpdateLoop&) = delete;
  ServerEcsUpdateLoop& operator=(const ServerEcsUpdateLoop&) = delete;

  multiplayer::Store& World() const { return world_; }
  EcsScheduler& Scheduler() { return scheduler_; }
  platform::ecs::CommandBuffer& Commands() { return commands_; }

  void OnServerStartingHandler(std::stop_token cancellation);
  void OnServerUpdateHandler(IRelayServerNetworkThreadContext& context);
  void OnServerStoppedHandler();
  // Unsubscribes from the relay in reverse order. Idempotent.
  void Dispose();

  // What runs in each system run once the world's systems have: the replication outbox's
  // serving, after every send system has handed it that run's messages. One at most; empty
  // clears it.
  void SetAfterSystems(std::function<void()> step) { afterSystems_ = std::move(step); }
  // One run of the world's systems and then the after-systems step, as a tick runs them once
  // the interval has passed (tests and benches call it directly).
  void RunSystems();

  // Whole milliseconds since the start, for diagnostics and tests.
  std::int64_t TotalMilliseconds() const { return total_.ElapsedMilliseconds(); }

 private:
  void OnSystemFailed(const platform::ecs::SystemBase& system, const std::exception_ptr& error);

  multiplayer::Store& world_;
  IRelayServer& relayServer_;
  platform::logging::Logger logger_;
  platform::ecs::CommandBuffer commands_;
  EcsScheduler scheduler_;
  const platform::host::IClock& clock_;
  Stopwatch total_;
  Stopwatch frame_;
  // One budget per system that has failed; bounded by the number of systems.
  std::unordered_map<const platform::ecs::SystemBase*, LogLineBudget> failureBudgets_;
  std::function<void()> afterSystems_;
  RelayEventToken startingToken_ = 0;
  RelayEventToken updateToken_ = 0;
  RelayEventToken stoppedToken_ = 0;
};

}  // namespace relay
