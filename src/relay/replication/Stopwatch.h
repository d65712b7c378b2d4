#pragma once

#include <chrono>
#include <cstdint>

#include "platform/host/Clock.h"

namespace relay {

// Measures elapsed time on the monotonic time of an injected clock; created stopped. Keeps
// its elapsed time while stopped.
class Stopwatch {
 public:
  explicit Stopwatch(const platform::host::IClock& clock) : clock_(&clock) {}

  bool IsRunning() const { return running_; }
  void Start();
  void Stop();
  // Zero and running.
  void Restart();
  // Whole milliseconds, truncated.
  std::int64_t ElapsedMilliseconds() const;

 private:
  std::chrono::steady_clock::duration Elapsed() const;

  const platform::host::IClock* clock_;
  bool running_ = false;
  std::chrono::steady_clock::time_point startedAt_{};
  std::chrono::steady_clock::duration accumulated_{};
};

}  // namespace relay
