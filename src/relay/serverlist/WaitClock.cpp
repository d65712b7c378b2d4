/*
 * Provides the real clock and a hand-driven one behind the same wait interface. Both release the
 * caller's lock while blocked and end a wait on readiness, deadline or stop. SleepFor is built on
 * WaitUntil, so it follows whichever clock it is called on.
 */
#include "relay/serverlist/WaitClock.h"

#include <thread>

namespace relay::serverlist {
namespace {

class SystemClockImpl final : public IWaitClock {
 public:
  Monotonic Now() const override { return std::chrono::steady_clock::now(); }
  Utc UtcNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 Monotonic deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    // This overload with a stop token exists only on condition_variable_any, and it returns the
    // last result of ready().
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

// How often a waiter on the manual clock looks at it again.
constexpr auto kManualPoll = std::chrono::milliseconds(1);

}  // namespace

bool IWaitClock::SleepFor(std::chrono::nanoseconds delay, std::stop_token stop) {
  // Nobody else can notify these locals, so only the deadline or a stop ends the sleep.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  WaitUntil(lock, cv, Now() + std::chrono::duration_cast<Monotonic::duration>(delay), stop,
            [] { return false; });
  return !stop.stop_requested();
}

std::shared_ptr<IWaitClock> SystemWaitClock() {
  static const auto clock = std::make_shared<SystemClockImpl>();
  return clock;
}

// Starts at the real time; from then on Now is the fixed origin_ plus offsetNs_.
ManualWaitClock::ManualWaitClock()
    : utcNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count()),
      origin_(std::chrono::steady_clock::now()) {}

IWaitClock::Monotonic ManualWaitClock::Now() const {
  return origin_ + std::chrono::duration_cast<Monotonic::duration>(
                       std::chrono::nanoseconds(offsetNs_.load()));
}

IWaitClock::Utc ManualWaitClock::UtcNow() const {
  return Utc(std::chrono::duration_cast<Utc::duration>(std::chrono::nanoseconds(utcNs_.load())));
}

void ManualWaitClock::Advance(std::chrono::nanoseconds by) {
  offsetNs_.fetch_add(by.count());
  utcNs_.fetch_add(by.count());
}

// Leaves offsetNs_ alone, so setting the UTC time back an hour does not move a waiter's deadline.
void ManualWaitClock::SetUtc(Utc utc) {
  utcNs_.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(utc.time_since_epoch()).count());
}

bool ManualWaitClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                                Monotonic deadline, std::stop_token stop,
                                const std::function<bool()>& ready) {
  waiters_.fetch_add(1);
  waitsStarted_.fetch_add(1);
  while (!ready() && Now() < deadline && !stop.stop_requested()) {
    // Gives up the lock for up to 1 ms, so other threads can change what ready() checks, then the
    // loop reads the manual time again.
    cv.wait_for(lock, stop, kManualPoll, ready);
  }
  waiters_.fetch_sub(1);
  return ready();
}

bool ManualWaitClock::AwaitWaiters(int count, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (waiters_.load() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kManualPoll);
  }
  return true;
}

bool ManualWaitClock::AwaitWaitsStarted(std::uint64_t count,
                                        std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The started count includes finished waits, so a thread must also be blocked now; otherwise a
  // test could advance the clock before the next wait has set its deadline.
  while (waitsStarted_.load() < count || waiters_.load() == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kManualPoll);
  }
  return true;
}

}  // namespace relay::serverlist
