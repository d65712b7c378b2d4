/*
 * Subtracts a stored start from the current time of a clock that must outlive the tracker.
 */
#include "web/service/UptimeTracker.h"

namespace web::service {

UptimeTracker::UptimeTracker(const platform::host::IClock& clock)
    : clock_(&clock), started_(clock.Now()) {}

std::int64_t UptimeTracker::ElapsedSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_->Now() - started_).count();
}

}  // namespace web::service
