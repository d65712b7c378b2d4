#pragma once

#include <cstdint>

#include "platform/transport/wire/Limits.h"

namespace platform::transport {

// Signed distance from b to a in the 15-bit sequence space, in -16384..16383; positive when
// a is newer. Every sequence comparison of the transport goes through here.
constexpr int RelativeSequence(std::uint16_t a, std::uint16_t b) {
  return ((static_cast<int>(a) - static_cast<int>(b) + kMaxSequence + kHalfMaxSequence) %
          kMaxSequence) -
         kHalfMaxSequence;
}

constexpr std::uint16_t NextSequence(std::uint16_t s) {
  return static_cast<std::uint16_t>((s + 1) % kMaxSequence);
}

static_assert(RelativeSequence(0, 32767) == 1);
static_assert(RelativeSequence(32767, 0) == -1);
static_assert(RelativeSequence(5, 5) == 0);

}  // namespace platform::transport
