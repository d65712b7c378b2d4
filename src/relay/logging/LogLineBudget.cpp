/*
 * Suppressed lines go into two counters: one that TakeSuppressed hands out and clears, and a
 * running total that is not reset here.
 */
#include "relay/logging/LogLineBudget.h"

#include <stdexcept>
#include <utility>

namespace relay {

LogLineBudget::LogLineBudget(int linesPerSecond, const platform::host::IClock& clock)
    : linesPerSecond_(linesPerSecond), clock_(&clock) {
  if (linesPerSecond_ < 0) throw std::invalid_argument("A log line budget cannot be negative");
}

bool LogLineBudget::TryTake() {
  const auto now = clock_->Now();
  // The window starts with the first line asked for, not at construction.
  if (!started_) {
    started_ = true;
    window_.Restart(now);
  }
  if (window_.TryTake(now, linesPerSecond_)) return true;
  ++suppressed_;
  ++totalSuppressed_;
  return false;
}

std::uint64_t LogLineBudget::TakeSuppressed() { return std::exchange(suppressed_, 0); }

bool LogLineBudget::WindowClosed() const { return !started_ || window_.Expired(clock_->Now()); }

}  // namespace relay
