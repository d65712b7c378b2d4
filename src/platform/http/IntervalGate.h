#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace platform::http {

// Lets one log line of a repeating event through per interval and counts the
// others, so that an event a remote party can cause at will writes a bounded
// number of lines (to the console and to every live-log subscriber). Any
// thread.
class IntervalGate {
 public:
  explicit IntervalGate(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // The number of events held back since the last line when this one may be
  // written now; none (the event is counted) while the interval runs.
  std::optional<std::size_t> Take(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    std::lock_guard lock(mutex_);
    if (written_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    const std::size_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;  // guards the three below
  bool written_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::size_t held_ = 0;
};

}  // namespace platform::http
