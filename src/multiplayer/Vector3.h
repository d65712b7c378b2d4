#pragma once

#include <cstddef>
#include <functional>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// Three single-precision coordinates; 12 bytes on the wire, x then y then z.
struct Vector3 {
  float x = 0;
  float y = 0;
  float z = 0;

  static constexpr std::size_t kWireSize = 12;

  void Write(platform::io::ByteWriter& writer) const;
  static Vector3 Read(platform::io::ByteReader& reader);

  friend bool operator==(const Vector3&, const Vector3&) = default;
};

// Reads x, y, z into `value`; throws platform::io::ReadError (leaving `value`
// unchanged) when fewer than 12 bytes remain.
void Deserialize(Vector3& value, platform::io::ByteReader& reader);

}  // namespace multiplayer

template <>
struct std::hash<multiplayer::Vector3> {
  std::size_t operator()(const multiplayer::Vector3& v) const noexcept {
    const std::hash<float> h;
    return h(v.x) * 31 * 31 ^ h(v.y) * 31 ^ h(v.z);
  }
};
