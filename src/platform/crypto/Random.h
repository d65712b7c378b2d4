#pragma once

#include <cstdint>
#include <span>

#include "platform/crypto/Bytes.h"

namespace platform::crypto {

// Bytes from the operating system's CSPRNG (OpenSSL RAND_bytes). Throws
// std::runtime_error if the generator fails; it never returns weak bytes.
void FillRandom(std::span<std::uint8_t> out);
Bytes RandomBytes(std::size_t count);

// Uniform in [0, bound) by rejection sampling (no modulo bias). bound > 0.
std::uint64_t RandomUniform(std::uint64_t bound);

}  // namespace platform::crypto
