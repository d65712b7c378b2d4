#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace relay::serverlist {

// Time and timed waits of the directory and orchestration integrations, injected so that
// tests step time instead of sleeping.
class IWaitClock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Utc = std::chrono::system_clock::time_point;

  virtual ~IWaitClock() = default;
  virtual Monotonic Now() const = 0;
  virtual Utc UtcNow() const = 0;
  // Blocks on `cv` with `lock` held by the caller until `ready()` holds (checked under the
  // lock), `deadline` passes or `stop` is requested. Returns ready().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         Monotonic deadline, std::stop_token stop,
                         const std::function<bool()>& ready) = 0;

  // Sleeps for `delay` unless stopped first; true when the whole delay passed.
  bool SleepFor(std::chrono::nanoseconds delay, std::stop_token stop);
};

// steady_clock and system_clock.
std::shared_ptr<IWaitClock> SystemWaitClock();

// A clock that moves only when told, for tests. Waiters re-check it every millisecond of
// real time, so Advance needs no handle on them.
class ManualWaitClock final : public IWaitClock {
 public:
  ManualWaitClock();

  Monotonic Now() const override;
  Utc UtcNow() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 Monotonic deadline, std::stop_token stop,
                 const std::function<bool()>& ready) override;

  void Advance(std::chrono::nanoseconds by);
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

}  // namespace relay::serverlist
