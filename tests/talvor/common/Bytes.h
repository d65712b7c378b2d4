/*
 * Runs a caller's writes on a fresh ByteWriter and returns the bytes in a vector of their own,
 * ready to compare with an expected encoding.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace talvor::test {

template <class F>
std::vector<std::uint8_t> Written(F&& write) {
  platform::io::ByteWriter writer;
  write(writer);
  auto bytes = writer.Data();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

inline std::vector<std::uint8_t> F32Bytes(float v) {
  return Written([&](platform::io::ByteWriter& w) { w.WriteF32(v); });
}

}  // namespace talvor::test
