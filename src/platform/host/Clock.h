#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace platform::host {

// The one source of time of the server: the monotonic time that timers and budgets run on,
// the UTC time that records and the outside world see, and timed waits. Components take it
// by reference from the composition, so that tests step time instead of sleeping.
class IClock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Utc = std::chrono::system_clock::time_point;

  virtual ~IClock() = default;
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

// steady_clock and system_clock; one for the whole process.
IClock& SystemClock();

}  // namespace platform::host
