#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

// Encodings and change tests of the field types networked components use, so
// that hand-written codecs stay one line per field.
namespace multiplayer::field {

// Change tests: true when `next` counts as different from `current`.
template <class T>
bool Differs(const T& current, const T& next) {
  if constexpr (std::is_same_v<T, float>) {
    return std::fabs(current - next) > 0.1f;
  } else {
    return !(current == next);
  }
}
inline bool Differs(const Vector3& current, const Vector3& next) {
  const float dx = current.x - next.x, dy = current.y - next.y, dz = current.z - next.z;
  return dx * dx + dy * dy + dz * dz > 0.01f;
}

template <class T>
void Write(platform::io::ByteWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.WriteBool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Write(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.WriteU8(v);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    w.WriteI8(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    w.WriteU16(v);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    w.WriteI16(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.WriteU32(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    w.WriteI32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.WriteU64(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    w.WriteI64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.WriteF32(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.WriteString(v);
  } else {
    v.Write(w);  // PlayerId, AreaId, Vector3 and other value records
  }
}

template <class T>
T Read(platform::io::ByteReader& r) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.ReadBool();
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(Read<std::underlying_type_t<T>>(r));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return r.ReadU8();
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return r.ReadI8();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return r.ReadU16();
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return r.ReadI16();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return r.ReadU32();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return r.ReadI32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.ReadU64();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return r.ReadI64();
  } else if constexpr (std::is_same_v<T, float>) {
    return r.ReadF32();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.ReadString();
  } else {
    return T::Read(r);
  }
}

// Consumes one encoded value without keeping it.
template <class T>
void Skip(platform::io::ByteReader& r) {
  if constexpr (std::is_same_v<T, std::string>) {
    const std::uint16_t counted = r.ReadU16();
    if (counted > 0) r.Skip(counted - 1u);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    r.Skip(sizeof(T));
  } else {
    (void)T::Read(r);
  }
}

}  // namespace multiplayer::field
