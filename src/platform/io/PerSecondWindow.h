#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

namespace platform::io {

// A count over one-second windows, for caps of the kind "at most n a second" that a remote
// party can press on (log lines, pongs, inbound messages). A window starts with the first use
// at least a second after the current one began, so an idle stretch costs nothing and the
// count never carries over. `Time` is a millisecond count (the transport's clock) or a
// std::chrono time point. Not shared between threads: each owner keeps its own.
template <typename Time>
class PerSecondWindow {
 public:
  // Starts a new window, its count at zero, when a second has passed since the current one
  // began; true when it did.
  bool Roll(Time now) {
    if (!Expired(now)) return false;
    Restart(now);
    return true;
  }
  // Whether a second has passed since the current window began.
  bool Expired(Time now) const { return now - start_ >= kSecond; }
  // Rolls over, then counts one more when fewer than `limit` were counted in the window.
  bool TryTake(Time now, int limit) {
    Roll(now);
    if (count_ >= limit) return false;
    ++count_;
    return true;
  }
  // Begins a window at `now`, whatever the current one.
  void Restart(Time now) {
    start_ = now;
    count_ = 0;
  }
  void Add(int n) { count_ += n; }
  int Count() const { return count_; }

 private:
  static constexpr auto kSecond = [] {
    if constexpr (std::is_arithmetic_v<Time>) {
      return Time{1000};
    } else {
      return std::chrono::seconds(1);
    }
  }();

  Time start_{};
  int count_ = 0;
};

}  // namespace platform::io
