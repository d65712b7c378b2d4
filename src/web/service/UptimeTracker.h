#pragma once

#include <chrono>
#include <cstdint>

#include "platform/host/Clock.h"

namespace web::service {

// Time since the web service's tracker was made, on a monotonic clock.
class UptimeTracker {
 public:
  explicit UptimeTracker(const platform::host::IClock& clock = platform::host::SystemClock());

  // Whole seconds since construction, fractions dropped.
  std::int64_t ElapsedSeconds() const;

 private:
  const platform::host::IClock* clock_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace web::service
