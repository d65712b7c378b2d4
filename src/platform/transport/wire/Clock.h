#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace platform::transport {

// Time source of every transport timer (ping, resend, timeout, connect retry). Tests step a
// ManualClock instead of sleeping.
class IClock {
 public:
  virtual ~IClock() = default;
  // Monotonic milliseconds from an arbitrary origin.
  virtual std::int64_t MonotonicMs() const = 0;
  // UTC in 100 ns ticks since 0001-01-01, the unit Pong packets carry.
  virtual std::int64_t UtcTicks() const = 0;
};

// steady_clock and system_clock.
std::shared_ptr<IClock> SystemClock();

// A clock that moves only when told; safe to read and advance from any thread.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(std::int64_t startMs = 1'000'000,
                       std::int64_t startTicks = 638712345678901234);

  std::int64_t MonotonicMs() const override { return ms_.load(); }
  std::int64_t UtcTicks() const override;
  void Advance(std::int64_t ms) { ms_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> ms_;
  std::int64_t startMs_;
  std::int64_t startTicks_;
};

}  // namespace platform::transport
