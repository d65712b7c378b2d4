/*
 * Reads the system's clocks for the transport's timers and UTC stamps, and derives the UTC time of
 * a clock stepped by hand.
 */
#include "platform/transport/wire/Clock.h"

#include <chrono>

#include "platform/transport/wire/Limits.h"

namespace platform::transport {

namespace {

// Ticks from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 621355968000000000;

class SteadyClock final : public IClock {
 public:
  std::int64_t MonotonicMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::int64_t UtcTicks() const override {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    // Dividing nanoseconds by 100 gives ticks, so each second past the 1970 epoch adds 10,000,000.
    return kUnixEpochTicks +
           std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
  }
};

}  // namespace

std::shared_ptr<IClock> SystemClock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

ManualClock::ManualClock(std::int64_t startMs, std::int64_t startTicks)
    : ms_(startMs), startMs_(startMs), startTicks_(startTicks) {}

std::int64_t ManualClock::UtcTicks() const {
  // UTC moves in step with the milliseconds: Advance(15) from the start adds 15 * 10,000 = 150,000
  // ticks.
  return startTicks_ + (ms_.load() - startMs_) * kTicksPerMs;
}

}  // namespace platform::transport
