#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace relay {

// The monotonic time source of the relay's timing; tests step their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

MonotonicClock SteadyClock();

// Measures elapsed time from an injected clock; created stopped. Keeps its
// elapsed time while stopped.
class Stopwatch {
 public:
  explicit Stopwatch(MonotonicClock clock) : clock_(std::move(clock)) {}

  bool IsRunning() const { return running_; }
  void Start();
  void Stop();
  // Zero and running.
  void Restart();
  // Whole milliseconds, truncated.
  std::int64_t ElapsedMilliseconds() const;

 private:
  std::chrono::steady_clock::duration Elapsed() const;

  MonotonicClock clock_;
  bool running_ = false;
  std::chrono::steady_clock::time_point startedAt_{};
  std::chrono::steady_clock::duration accumulated_{};
};

}  // namespace relay
