/*
 * Implements IClock on the standard clocks and builds a stoppable sleep from the virtual Now and
 * WaitUntil, so another IClock also controls how SleepFor waits.
 */
#include "platform/host/Clock.h"

namespace platform::host {
namespace {

class SystemClockImpl final : public IClock {
 public:
  Monotonic Now() const override { return std::chrono::steady_clock::now(); }
  Utc UtcNow() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 Monotonic deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override {
    return cv.wait_until(lock, stop, deadline, ready);
  }
};

}  // namespace

bool IClock::SleepFor(std::chrono::nanoseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate stays false and nothing notifies this local variable, so the wait ends by
  // deadline or stop.
  WaitUntil(lock, cv, Now() + std::chrono::duration_cast<Monotonic::duration>(delay), stop,
            [] { return false; });
  return !stop.stop_requested();
}

IClock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

}  // namespace platform::host
