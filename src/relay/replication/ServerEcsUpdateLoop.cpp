/*
 * Ties the world's update to the relay's events. The starting event binds the scheduler to its
 * thread and starts both stopwatches; an update event plays back commands, runs the systems when
 * the frame stopwatch has reached the interval, then runs scheduled work; the stopped event undoes
 * the binding. Failures end in the log by two paths: system groups report through OnSystemFailed,
 * which has a line budget, while the steps themselves go through LogStepFailure.
 */
#include "relay/replication/ServerEcsUpdateLoop.h"

#include <exception>
#include <stdexcept>

namespace relay {

namespace {
// Must be called from inside a catch block: the bare throw picks up the exception being handled,
// and with none it would end the process through std::terminate.
void LogStepFailure(const platform::logging::Logger& logger, std::string_view step) {
  try {
    throw;
  } catch (const std::exception& e) {
    logger.Error(e, "ECS update step {Step} failed", step);
  } catch (...) {
    logger.Error(std::runtime_error("non-standard exception"), "ECS update step {Step} failed",
                 step);
  }
}
}  // namespace

ServerEcsUpdateLoop::ServerEcsUpdateLoop(multiplayer::Store& world, IRelayServer& relayServer,
                                         platform::logging::Logger logger,
                                         const platform::host::IClock& clock)
    : world_(world),
      relayServer_(relayServer),
      logger_(std::move(logger)),
      commands_(world.Wrapped()),
      scheduler_(commands_, logger_),
      clock_(clock),
      total_(clock),
      frame_(clock) {
  world_.RootSystemGroup().SetFailureHandler(
      [this](const platform::ecs::SystemBase& system, std::exception_ptr error) {
        OnSystemFailed(system, error);
      });
  startingToken_ = relayServer_.OnServerStarting.Add(
      [this](std::stop_token token) { OnServerStartingHandler(std::move(token)); });
  updateToken_ = relayServer_.OnServerUpdate.Add(
      [this](IRelayServerNetworkThreadContext& context) { OnServerUpdateHandler(context); });
  stoppedToken_ = relayServer_.OnServerStopped.Add([this] { OnServerStoppedHandler(); });
}

ServerEcsUpdateLoop::~ServerEcsUpdateLoop() { Dispose(); }

// Zeroed tokens mark what is already unsubscribed, so a second call removes nothing twice.
void ServerEcsUpdateLoop::Dispose() {
  if (stoppedToken_ != 0) relayServer_.OnServerStopped.Remove(stoppedToken_);
  if (updateToken_ != 0) relayServer_.OnServerUpdate.Remove(updateToken_);
  if (startingToken_ != 0) relayServer_.OnServerStarting.Remove(startingToken_);
  stoppedToken_ = updateToken_ = startingToken_ = 0;
  // The handler captures this loop, and the world is only borrowed and may live on, so it must not
  // keep the handler.
  world_.RootSystemGroup().SetFailureHandler({});
}

void ServerEcsUpdateLoop::OnSystemFailed(const platform::ecs::SystemBase& system,
                                         const std::exception_ptr& error) {
  // Budgets are keyed by the system's address, so one noisy system cannot use up another's lines.
  auto budget = failureBudgets_.find(&system);
  if (budget == failureBudgets_.end()) {
    budget =
        failureBudgets_.emplace(&system, LogLineBudget(kSystemFailureLinesPerSecond, clock_)).first;
  }
  if (!budget->second.TryTake()) return;
  const std::uint64_t suppressed = budget->second.TakeSuppressed();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger_.Error(e, "ECS system {System} failed ({Suppressed} more failures not logged)",
                  system.Name(), suppressed);
  } catch (...) {
    logger_.Error(std::runtime_error("non-standard exception"),
                  "ECS system {System} failed ({Suppressed} more failures not logged)",
                  system.Name(), suppressed);
  }
}

void ServerEcsUpdateLoop::OnServerStartingHandler(std::stop_token) {
  scheduler_.BindToCurrentThread();
  total_.Start();
  frame_.Start();
}

void ServerEcsUpdateLoop::OnServerUpdateHandler(IRelayServerNetworkThreadContext&) {
  try {
    commands_.Playback();
  } catch (...) {
    LogStepFailure(logger_, "command buffer playback");
  }
  // With ticks 10 ms apart, the first sees 10 and skips the systems; the second sees 20, runs them
  // with a delta of 20 and restarts the stopwatch.
  if (frame_.ElapsedMilliseconds() >= kSystemIntervalMs) {
    try {
      RunSystems();
    } catch (...) {
      // The frame stopwatch is left running, so the next tick tries the systems again.
      LogStepFailure(logger_, "system run");
    }
  }
  try {
    scheduler_.Update();
  } catch (...) {
    LogStepFailure(logger_, "scheduler update");
  }
}

void ServerEcsUpdateLoop::RunSystems() {
  const auto deltaMs = static_cast<float>(frame_.ElapsedMilliseconds());
  const auto timeMs = static_cast<float>(total_.ElapsedMilliseconds());
  world_.RootSystemGroup().Update(platform::ecs::UpdateTime{deltaMs, timeMs});
  // Restarted only once Update has returned, and before the after-systems step: a throw from that
  // step is caught below and does not make the next tick repeat the systems.
  frame_.Restart();
  if (!afterSystems_) return;
  try {
    afterSystems_();
  } catch (...) {
    LogStepFailure(logger_, "after-systems step");
  }
}

void ServerEcsUpdateLoop::OnServerStoppedHandler() {
  total_.Stop();
  frame_.Stop();
  scheduler_.Unbind();
}

}  // namespace relay
