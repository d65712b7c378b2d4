#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace web::service {

// Time since the web service's tracker was made, on a monotonic clock.
class UptimeTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit UptimeTracker(Clock clock = {});

  // Whole seconds since construction, fractions dropped.
  std::int64_t ElapsedSeconds() const;

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace web::service
