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
  if (!started_ || now - windowStart_ >= std::chrono::seconds(1)) {
    started_ = true;
    windowStart_ = now;
    linesInWindow_ = 0;
  }
  if (linesInWindow_ < linesPerSecond_) {
    ++linesInWindow_;
    return true;
  }
  ++suppressed_;
  ++totalSuppressed_;
  return false;
}

std::uint64_t LogLineBudget::TakeSuppressed() { return std::exchange(suppressed_, 0); }

}  // namespace relay
