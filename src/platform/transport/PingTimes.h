#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/Sequence.h"

namespace platform::transport {

// When each of a connection's latest pings left, so that a pong times its own ping even after
// later ones have left: a client far away answers the proof's early pings, 27 and 81 ms apart,
// each after the next one has gone, and a round trip taken from the gap between two pings
// would be far too short.
class PingTimes {
 public:
  static constexpr std::size_t kKept = kProofPingWindow;

  // Ping `sequence` left at `nowMs`: it is now the latest.
  void Sent(std::uint16_t sequence, std::int64_t nowMs) {
    latest_ = sequence;
    sentMs_[sequence % kKept] = nowMs;
  }
  // The round trip a pong to `sequence` shows, once per ping: none for one not among the latest
  // kKept sent or already answered.
  std::optional<std::int64_t> Answered(std::uint16_t sequence, std::int64_t nowMs) {
    const int age = RelativeSequence(latest_, sequence);
    if (age < 0 || age >= static_cast<int>(kKept)) return std::nullopt;
    auto& sent = sentMs_[sequence % kKept];
    if (sent == kUnanswered) return std::nullopt;
    const std::int64_t elapsed = nowMs - sent;
    sent = kUnanswered;
    return elapsed;
  }
  // How long the latest ping has waited for its pong, if it still does.
  std::optional<std::int64_t> LatestWaiting(std::int64_t nowMs) const {
    const std::int64_t sent = sentMs_[latest_ % kKept];
    if (sent == kUnanswered) return std::nullopt;
    return nowMs - sent;
  }

 private:
  static constexpr std::int64_t kUnanswered = std::numeric_limits<std::int64_t>::min();
  static constexpr std::array<std::int64_t, kKept> NoneSent() {
    std::array<std::int64_t, kKept> none{};
    none.fill(kUnanswered);
    return none;
  }

  std::uint16_t latest_ = 0;
  std::array<std::int64_t, kKept> sentMs_ = NoneSent();
};

}  // namespace platform::transport
