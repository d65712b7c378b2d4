/*
 * Converts integers to and from packet bytes with shifts on single bytes, so the result does not
 * depend on the host's byte order and the pointers need no alignment. The wider and signed forms
 * are built on the 32-bit ones.
 */
#pragma once

#include <cstdint>
#include <cstring>

namespace platform::transport::wire {

// Little-endian loads and stores at offsets the caller has already checked against the size.
inline std::uint16_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t LoadU32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more would
  // run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t LoadI32(const std::uint8_t* p) { return static_cast<std::int32_t>(LoadU32(p)); }
inline std::int64_t LoadI64(const std::uint8_t* p) {
  // The low half is loaded unsigned, so its top bit cannot spread into the high half.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(LoadU32(p)) |
                                   (static_cast<std::uint64_t>(LoadU32(p + 4)) << 32));
}
inline void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreU32(std::uint8_t* p, std::uint32_t v) {
  // 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreI32(std::uint8_t* p, std::int32_t v) {
  StoreU32(p, static_cast<std::uint32_t>(v));
}
inline void StoreI64(std::uint8_t* p, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  StoreU32(p, static_cast<std::uint32_t>(u));
  StoreU32(p + 4, static_cast<std::uint32_t>(u >> 32));
}

}  // namespace platform::transport::wire
