#pragma once

#include <cstdint>
#include <initializer_list>

#include "platform/transport/channel/RoundTrip.h"

namespace platform::transport {

// A round trip whose pings, one a second, were answered after `samples` ms each: the resend
// delay follows their average as a connection's does.
inline RoundTrip PingedRoundTrip(std::initializer_list<std::int64_t> samples) {
  RoundTrip roundTrip;
  std::uint16_t sequence = 1;
  std::int64_t at = -1000 * static_cast<std::int64_t>(samples.size()) - 1000;
  for (const auto sample : samples) {
    ++sequence;
    roundTrip.PingSent(sequence, at);
    roundTrip.PongArrived(sequence, at + sample);
    at += 1000;
  }
  return roundTrip;
}

}  // namespace platform::transport
