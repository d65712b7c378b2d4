#include "web/service/UptimeTracker.h"

#include <utility>

namespace web::service {

UptimeTracker::UptimeTracker(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      started_(clock_()) {}

std::int64_t UptimeTracker::ElapsedSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_() - started_).count();
}

}  // namespace web::service
