/*
 * Shuts down an idle server by means of a deadline measured from construction. An allocation or
 * the last disconnect sets it, a connect clears it, and the relay's update tick starts the
 * shutdown call once it has passed. mutex_ guards this state, while hasDeadline_ mirrors whether a
 * deadline exists, so that ticks without one return without locking.
 */
#include "relay/agones/ShutdownHelper.h"

#include <fmt/format.h>

namespace relay::agones {

// Writes [-][d.]hh:mm:ss[.fffffff], leaving out zero days and a zero fraction. For 90061.5 s there
// is 1 day, 25 % 24 = 1 hour, 1 minute and 1 second, giving "1.01:01:01.5000000".
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  std::string out;
  if (d < nanoseconds::zero()) {
    out += '-';
    d = -d;
  }
  const auto ticks = d.count() / 100;  // 100 ns units
  const auto totalSeconds = ticks / 10'000'000;
  const auto fraction = ticks % 10'000'000;
  const auto days = totalSeconds / 86400;
  if (days > 0) out += fmt::format("{}.", days);
  out += fmt::format("{:02}:{:02}:{:02}", (totalSeconds / 3600) % 24, (totalSeconds / 60) % 60,
                     totalSeconds % 60);
  if (fraction != 0) out += fmt::format(".{:07}", fraction);
  return out;
}

ShutdownHelper::ShutdownHelper(IAgonesSDK& agones, IRelayServer& relay,
                               platform::logging::Logger logger, platform::host::IClock& clock)
    : agones_(agones),
      relay_(relay),
      logger_(std::move(logger)),
      clock_(clock),
      started_(clock_.Now()) {
  tickToken_ = relay_.OnServerUpdate.Add(
      [this](IRelayServerNetworkThreadContext& context) { OnServerUpdate(context); });
}

// Removing the tick handler first means no further shutdown thread is added. The threads use
// agones_ and logger_, so they are joined before the members go, and outside the lock.
ShutdownHelper::~ShutdownHelper() {
  relay_.OnServerUpdate.Remove(tickToken_);
  std::vector<std::thread> calls;
  {
    std::lock_guard lock(mutex_);
    calls = std::move(shutdownCalls_);
  }
  for (auto& call : calls) call.join();
}

ShutdownHelper::Elapsed ShutdownHelper::ElapsedNow() const { return clock_.Now() - started_; }

// Call with mutex_ held. Both members change together here so that the flag matches the deadline.
void ShutdownHelper::SetDeadline(std::optional<Elapsed> deadline) {
  deadline_ = deadline;
  hasDeadline_.store(deadline.has_value());
}

void ShutdownHelper::OnLastAllocated(std::chrono::system_clock::time_point allocated) {
  std::lock_guard lock(mutex_);
  // Updates can repeat the same allocation, so a time that is not newer must not move the
  // deadline.
  if (lastAllocated_ && allocated <= *lastAllocated_) return;
  lastAllocated_ = allocated;
  const auto since = clock_.UtcNow() - allocated;
  // With players connected no deadline is set, but the time is already stored for
  // OnLastPlayerDisconnected.
  if (!awaitingFirstPlayer_ && playersConnected_) return;
  logger_.Information("Last allocated {Time} ago, resetting shutdown timer", DurationText(since));
  // Time already gone since the allocation counts: were the allowance 10 minutes and the
  // allocation 4 minutes old, 6 would remain.
  SetDeadline(ElapsedNow() + std::chrono::duration_cast<Elapsed>(kIdleAfterAllocation - since));
}

void ShutdownHelper::OnPlayerConnected() {
  std::lock_guard lock(mutex_);
  if (awaitingFirstPlayer_) {
    logger_.Information("First player connected, not shutting down...");
    awaitingFirstPlayer_ = false;
  } else if (deadline_) {
    logger_.Information("Player reconnected, not shutting down...");
  }
  playersConnected_ = true;
  SetDeadline(std::nullopt);
}

void ShutdownHelper::OnLastPlayerDisconnected() {
  std::lock_guard lock(mutex_);
  playersConnected_ = false;
  const auto elapsed = ElapsedNow();
  const auto minimum = elapsed + std::chrono::duration_cast<Elapsed>(kMinDelayAfterLastPlayer);
  if (lastAllocated_) {
    const auto since = clock_.UtcNow() - *lastAllocated_;
    const auto fromAllocation =
        elapsed + std::chrono::duration_cast<Elapsed>(kIdleAfterAllocation - since);
    // An allocation older than the allowance gives a deadline in the past; the minimum then
    // applies, leaving time to reconnect.
    const auto deadline = std::max(fromAllocation, minimum);
    SetDeadline(deadline);
    logger_.Information("Last player disconnected, will shut down in {Time}",
                        DurationText(deadline - elapsed));
  } else {
    logger_.Error(
        "Somehow we lost track of allocations, yet we got a disconnect. This should not happen.");
    SetDeadline(minimum);
  }
}

void ShutdownHelper::OnServerUpdate(IRelayServerNetworkThreadContext&) {
  // Relaxed order is enough for this quick check, because deadline_ is read again under the mutex.
  // A stale false merely leaves the work to a later tick.
  if (!hasDeadline_.load(std::memory_order_relaxed)) return;
  try {
    std::lock_guard lock(mutex_);
    if (!deadline_ || ElapsedNow() <= *deadline_) return;
    logger_.Information("Shutting down server");
    // Cleared before the call starts, so that following ticks do not start it again.
    SetDeadline(std::nullopt);
    // The relay loop must not wait for the orchestrator: the call runs on its own thread.
    shutdownCalls_.emplace_back([this] {
      try {
        agones_.ShutDownAsync();
      } catch (const std::exception& e) {
        logger_.Error(e, "Exception in OnServerUpdate");
      }
    });
  } catch (const std::exception& e) {
    logger_.Error(e, "Exception in OnServerUpdate");
  }
}

}  // namespace relay::agones
