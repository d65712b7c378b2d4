/*
 * Turns ping waits and ack times into the resend delay and a smoothed round trip. PingSent stamps
 * a ping, PongArrived matches the pong to it, and both feed AddPingSample, which alone changes the
 * resend delay. Acknowledged keeps a separate average that SmoothedMs prefers over the pings.
 */
#include "platform/transport/channel/RoundTrip.h"

#include <algorithm>
#include <limits>

#include "platform/transport/wire/Sequence.h"

namespace platform::transport {

namespace {

static_assert(RoundTrip::kKeptPings <= 8, "the waiting pings are one bit each of a byte");

// The ack samples' weight in the smoothed round trip: one in eight.
constexpr int kAckSmoothing = 8;

// Pings kKeptPings apart share a bit and a time slot, so a new ping takes over those of the
// oldest.
std::uint8_t Bit(std::uint16_t sequence) {
  return static_cast<std::uint8_t>(1u << (sequence % RoundTrip::kKeptPings));
}

}  // namespace

void RoundTrip::PingSent(std::uint16_t sequence, std::int64_t nowMs) {
  const auto latest = Bit(latestPing_);
  // Without a sample the average is 0 and any wait would exceed it, so the first sample is left to
  // a real pong.
  if ((waiting_ & latest) != 0 && pingCount_ > 0) {
    // Unsigned subtraction survives the wrap of the low 32 bits: sent at 4294967290 and read at 10
    // gives 16 ms.
    const auto waited = static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs) -
                                                  pingSentMs_[latestPing_ % kKeptPings]);
    if (static_cast<double>(waited) > PingAverage()) AddPingSample(waited);
  }
  latestPing_ = sequence;
  waiting_ = static_cast<std::uint8_t>(waiting_ | Bit(sequence));
  pingSentMs_[sequence % kKeptPings] = static_cast<std::uint32_t>(nowMs);
}

std::optional<std::int64_t> RoundTrip::PongArrived(std::uint16_t sequence, std::int64_t nowMs) {
  const int age = RelativeSequence(latestPing_, sequence);
  // A negative age is a ping not sent yet; too great an age is one whose slot has been reused.
  if (age < 0 || age >= static_cast<int>(kKeptPings)) return std::nullopt;
  if ((waiting_ & Bit(sequence)) == 0) return std::nullopt;
  waiting_ = static_cast<std::uint8_t>(waiting_ & ~Bit(sequence));
  const std::int64_t elapsed = static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs) -
                                                         pingSentMs_[sequence % kKeptPings]);
  AddPingSample(elapsed);
  return elapsed;
}

void RoundTrip::AddPingSample(std::int64_t elapsedMs) {
  pingSum_ += static_cast<double>(elapsedMs);
  pingCount_++;
  resendDelayMs_ = static_cast<int>(kResendBaseMs + kResendRttFactor * PingAverage());
}

void RoundTrip::RestartAverage(std::int64_t nextResetMs) {
  resetDueMs_ = nextResetMs;
  if (pingCount_ > 0) {
    // Ten pings averaging 50 ms become one sample of 50, so a next one of 150 moves the average to
    // 100 instead of 59.
    pingSum_ = PingAverage();
    pingCount_ = 1;
  }
}

void RoundTrip::Acknowledged(std::int64_t elapsedMs) {
  // The upper bound keeps the smoothing arithmetic within int.
  const auto sample =
      static_cast<int>(std::clamp<std::int64_t>(elapsedMs, 0, std::numeric_limits<int>::max() / 2));
  // The first sample is taken whole. After that 80 and a sample of 160 give 90, while a difference
  // below 8 ms rounds to no change.
  ackSmoothedMs_ =
      ackSmoothedMs_ < 0 ? sample : ackSmoothedMs_ + (sample - ackSmoothedMs_) / kAckSmoothing;
}

int RoundTrip::SmoothedMs() const {
  if (ackSmoothedMs_ >= 0) return ackSmoothedMs_;
  // Pings answered within a millisecond or so leave the resend delay where it started, and
  // tell no more than none: a probe ahead of that delay would only send the packet twice.
  if (pingCount_ == 0 || resendDelayMs_ <= kInitialResendDelayMs) return -1;
  return PingAverageMs();
}

}  // namespace platform::transport
