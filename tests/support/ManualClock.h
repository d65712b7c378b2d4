#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/host/Clock.h"

namespace test_support {

// A clock that moves only when told. Waiters re-check it every millisecond of real time, so
// Advance needs no handle on them.
class ManualClock final : public platform::host::IClock {
 public:
  // Starts at the real time of its creation unless given a UTC start.
  ManualClock();
  explicit ManualClock(Utc utc);

  Monotonic Now() const override;
  Utc UtcNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 Monotonic deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override;

  // Moves both times on.
  void Advance(std::chrono::nanoseconds by);
  // Sets the UTC time alone, as a corrected wall clock would.
  void SetUtc(Utc utc);
  // Threads blocked in WaitUntil right now.
  int Waiters() const { return waiters_.load(); }
  // Calls of WaitUntil so far, finished or not.
  std::uint64_t WaitsStarted() const { return waitsStarted_.load(); }
  // Blocks (in real time, up to `timeout`) until WaitsStarted() reaches `count` and a thread
  // is blocked; true if so.
  bool AwaitWaitsStarted(std::uint64_t count, std::chrono::milliseconds timeout) const;
  // Blocks (in real time, up to `timeout`) until at least `count` threads wait; true if so.
  bool AwaitWaiters(int count, std::chrono::milliseconds timeout) const;

 private:
  std::atomic<std::int64_t> offsetNs_{0};
  std::atomic<std::int64_t> utcNs_;
  std::atomic<int> waiters_{0};
  std::atomic<std::uint64_t> waitsStarted_{0};
  Monotonic origin_;
};

}  // namespace test_support
