#include "platform/crypto/Random.h"

#include <openssl/rand.h>

#include <climits>
#include <limits>
#include <stdexcept>

namespace platform::crypto {

void FillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("the secure random generator failed");
    }
    out = out.subspan(chunk);
  }
}

Bytes RandomBytes(std::size_t count) {
  Bytes out(count);
  FillRandom(out);
  return out;
}

std::uint64_t RandomUniform(std::uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("RandomUniform needs a bound above 0");
  // Values at or above the largest multiple of `bound` would bias the modulo;
  // they are drawn again (each draw is accepted with probability above 1/2).
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    std::uint64_t v = 0;
    FillRandom({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
    if (v < limit) return v % bound;
  }
}

}  // namespace platform::crypto
