/*
 * Keeps two times as nanosecond counts in atomics: a monotonic offset from a fixed origin, and
 * UTC. Advance moves both, SetUtc only the second, so deadlines are untouched by a wall clock
 * change. WaitUntil compares its deadline with the manual time but sleeps in short real slices,
 * and counts its callers so that the Await methods can tell a test when a thread has begun
 * waiting.
 */
#include "support/ManualClock.h"

#include <thread>

namespace test_support {
namespace {

// How often a waiter on the manual clock looks at it again.
constexpr auto kManualPoll = std::chrono::milliseconds(1);

std::int64_t SinceEpochNs(ManualClock::Utc utc) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(utc.time_since_epoch()).count();
}

}  // namespace

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(Utc utc)
    : utcNs_(SinceEpochNs(utc)), origin_(std::chrono::steady_clock::now()) {}

ManualClock::Monotonic ManualClock::Now() const {
  return origin_ + std::chrono::duration_cast<Monotonic::duration>(
                       std::chrono::nanoseconds(offsetNs_.load()));
}

ManualClock::Utc ManualClock::UtcNow() const {
  return Utc(std::chrono::duration_cast<Utc::duration>(std::chrono::nanoseconds(utcNs_.load())));
}

void ManualClock::Advance(std::chrono::nanoseconds by) {
  offsetNs_.fetch_add(by.count());
  utcNs_.fetch_add(by.count());
}

void ManualClock::SetUtc(Utc utc) { utcNs_.store(SinceEpochNs(utc)); }

// The caller holds `lock`; wait_for releases it during each slice. The final ready() decides the
// result, so a condition met just as the deadline passes still returns true.
bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            Monotonic deadline, std::stop_token stop,
                            const std::function<bool()>& ready) {
  // Raised before waitsStarted_, so whoever sees the new start also finds its waiter counted until
  // that wait ends.
  waiters_.fetch_add(1);
  waitsStarted_.fetch_add(1);
  while (!ready() && Now() < deadline && !stop.stop_requested()) {
    cv.wait_for(lock, stop, kManualPoll, ready);
  }
  waiters_.fetch_sub(1);
  return ready();
}

bool ManualClock::AwaitWaiters(int count, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (waiters_.load() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kManualPoll);
  }
  return true;
}

bool ManualClock::AwaitWaitsStarted(std::uint64_t count, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The total never falls, so after one wait has ended, a count of 2 holds out for the next one.
  while (waitsStarted_.load() < count || waiters_.load() == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kManualPoll);
  }
  return true;
}

}  // namespace test_support
