#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/transport/wire/Limits.h"

namespace platform::transport {

// A peer's round trip, the one estimate every part of its connection reads. The pings' average
// sets the resend delay as the peer's own side sets it (kResendBaseMs and kResendRttFactor
// round trips, kInitialResendDelayMs before the first pong), so both sides resend at one pace;
// the acks of reliable packets sent once, far more frequent, refine what the loss policy
// times its probes and reordering by.
//
// Each of the latest pings is timed by its own pong, even after later ones have left: a client
// far away answers the proof's early pings, 27 and 81 ms apart, each after the next one has
// gone, and a round trip taken from the gap between two pings would be far too short.
class RoundTrip {
 public:
  static constexpr std::size_t kKeptPings = kProofPingWindow;

  // Ping `sequence` leaves at `nowMs` and is now the latest. The one before it, still
  // unanswered, counts with its wait where that is longer than the average so far, so that
  // lost pongs raise the round trip; a shorter wait (an early ping of the proof's) says only
  // that the round trip is at least that long, and its pong may still come and time it.
  void PingSent(std::uint16_t sequence, std::int64_t nowMs);
  // A pong to `sequence`: the round trip it shows, counted, once per ping; none for a ping not
  // among the latest kKeptPings sent or already answered.
  std::optional<std::int64_t> PongArrived(std::uint16_t sequence, std::int64_t nowMs);
  // The average starts again from its current value, weighted as one sample, so that it
  // follows a round trip that changed; due at ResetDueMs().
  void RestartAverage(std::int64_t nextResetMs);
  std::int64_t ResetDueMs() const { return resetDueMs_; }

  // A reliable packet sent once was acknowledged `elapsedMs` after it left.
  void Acknowledged(std::int64_t elapsedMs);

  // The delay after which the reliable channels send a packet again.
  int ResendDelayMs() const { return resendDelayMs_; }
  // The pings' average round trip (0 before the first).
  int PingAverageMs() const { return static_cast<int>(PingAverage()); }
  // The round trip the acks show, smoothed; before the first, the pings' average once it
  // moved the resend delay past the initial one; -1 until then.
  int SmoothedMs() const;

 private:
  double PingAverage() const { return pingCount_ > 0 ? pingSum_ / pingCount_ : 0.0; }
  void AddPingSample(std::int64_t elapsedMs);

  double pingSum_ = 0;
  int pingCount_ = 0;
  int resendDelayMs_ = kInitialResendDelayMs;
  // The smoothed ack round trip, -1 before the first.
  int ackSmoothedMs_ = -1;
  std::uint16_t latestPing_ = 0;
  // Which of the kept pings still wait for their pong, and when each left (the low 32 bits of
  // its time: a kept ping is at most kKeptPings ping intervals old).
  std::uint8_t waiting_ = 0;
  std::array<std::uint32_t, kKeptPings> pingSentMs_{};
  std::int64_t resetDueMs_ = 0;
};

}  // namespace platform::transport
