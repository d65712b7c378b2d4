#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

// The field kinds of networked components: per field type its wire encoding,
// its change test and how a received value reaches the component. A
// component's codec (multiplayer/NetworkedFields.h) picks each field's kind
// from the field's type through KindFor.
namespace multiplayer::field {

// How a value read from the wire reaches the component.
enum class ReadRule {
  kThroughSetter,  // primitive fields: the change test runs; only a change is stored and marked
  kStoreAndMark,   // value-record fields: stored whatever the old value, always marked
  kEnum,           // a snapshot stores without marking; a delta goes through the setter
};

// Change thresholds, in single precision: peers compare with the same floats.
inline constexpr float kFloatThreshold = 0.1f;
inline constexpr float kVectorSquaredThreshold = 0.01f;

// The largest text a string field can carry: its u16 count holds length + 1.
inline constexpr std::size_t kMaxStringBytes = 65534;

// A text field; peers tell a null text from an empty one in change tests, but
// both travel as the count 0.
using NullableString = std::optional<std::string>;

struct BoolKind {
  using Value = bool;
  static constexpr ReadRule kRule = ReadRule::kThroughSetter;
  static bool Differs(bool current, bool next) { return current != next; }
  static void Write(platform::io::ByteWriter& w, bool v) { w.WriteU8(v ? 1 : 0); }
  // Only the byte 1 reads as true.
  static bool Read(platform::io::ByteReader& r) { return r.ReadU8() == 1; }
  static void Skip(platform::io::ByteReader& r) { r.Skip(1); }
};

// Integers travel little-endian at their own width.
template <class T>
struct IntegerKind {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using Value = T;
  static constexpr ReadRule kRule = ReadRule::kThroughSetter;
  static bool Differs(T current, T next) { return current != next; }
  static void Write(platform::io::ByteWriter& w, T v) {
    if constexpr (sizeof(T) == 1) {
      w.WriteU8(static_cast<std::uint8_t>(v));
    } else if constexpr (sizeof(T) == 2) {
      w.WriteU16(static_cast<std::uint16_t>(v));
    } else if constexpr (sizeof(T) == 4) {
      w.WriteU32(static_cast<std::uint32_t>(v));
    } else {
      w.WriteU64(static_cast<std::uint64_t>(v));
    }
  }
  static T Read(platform::io::ByteReader& r) {
    if constexpr (sizeof(T) == 1) {
      return static_cast<T>(r.ReadU8());
    } else if constexpr (sizeof(T) == 2) {
      return static_cast<T>(r.ReadU16());
    } else if constexpr (sizeof(T) == 4) {
      return static_cast<T>(r.ReadU32());
    } else {
      return static_cast<T>(r.ReadU64());
    }
  }
  static void Skip(platform::io::ByteReader& r) { r.Skip(sizeof(T)); }
};
using U8Kind = IntegerKind<std::uint8_t>;
using I32Kind = IntegerKind<std::int32_t>;

struct F32Kind {
  using Value = float;
  static constexpr ReadRule kRule = ReadRule::kThroughSetter;
  // NaN compares false, so it never counts as a change.
  static bool Differs(float current, float next) {
    return std::fabs(current - next) > kFloatThreshold;
  }
  static void Write(platform::io::ByteWriter& w, float v) { w.WriteF32(v); }
  static float Read(platform::io::ByteReader& r) { return r.ReadF32(); }
  static void Skip(platform::io::ByteReader& r) { r.Skip(4); }
};

struct StringKind {
  using Value = NullableString;
  static constexpr ReadRule kRule = ReadRule::kThroughSetter;
  static bool Differs(const NullableString& current, const NullableString& next) {
    return current != next;
  }
  static void Write(platform::io::ByteWriter& w, const NullableString& v) {
    w.WriteString(v ? std::string_view(*v) : std::string_view());
  }
  // Invalid UTF-8 is refused with platform::io::ReadError.
  static NullableString Read(platform::io::ByteReader& r) { return r.ReadString(kMaxStringBytes); }
  static void Skip(platform::io::ByteReader& r) {
    const std::uint16_t counted = r.ReadU16();
    if (counted > 0) r.Skip(counted - 1u);
  }
};

// Every enumeration travels as four bytes, whatever its own width.
template <class E>
struct EnumKind {
  static_assert(std::is_enum_v<E>);
  using Value = E;
  static constexpr ReadRule kRule = ReadRule::kEnum;
  static bool Differs(E current, E next) { return current != next; }
  static void Write(platform::io::ByteWriter& w, E v) { w.WriteI32(static_cast<std::int32_t>(v)); }
  static E Read(platform::io::ByteReader& r) {
    return static_cast<E>(static_cast<std::underlying_type_t<E>>(r.ReadI32()));
  }
  static void Skip(platform::io::ByteReader& r) { r.Skip(4); }
};

struct Vector3Kind {
  using Value = Vector3;
  static constexpr ReadRule kRule = ReadRule::kStoreAndMark;
  // (dx^2 + dy^2) + dz^2 in single precision; NaN never counts as a change.
  static bool Differs(const Vector3& current, const Vector3& next) {
    const float dx = current.x - next.x;
    const float dy = current.y - next.y;
    const float dz = current.z - next.z;
    return (dx * dx + dy * dy) + dz * dz > kVectorSquaredThreshold;
  }
  static void Write(platform::io::ByteWriter& w, const Vector3& v) { v.Write(w); }
  static Vector3 Read(platform::io::ByteReader& r) { return Vector3::Read(r); }
  static void Skip(platform::io::ByteReader& r) { r.Skip(Vector3::kWireSize); }
};

// The identifier records (PlayerId, AreaId): fixed-width value records.
template <class Id>
struct IdKind {
  using Value = Id;
  static constexpr ReadRule kRule = ReadRule::kStoreAndMark;
  static bool Differs(Id current, Id next) { return current != next; }
  static void Write(platform::io::ByteWriter& w, Id v) { v.Write(w); }
  static Id Read(platform::io::ByteReader& r) { return Id::Read(r); }
  static void Skip(platform::io::ByteReader& r) { r.Skip(Id::kWireSize); }
};
using PlayerIdKind = IdKind<PlayerId>;
using AreaIdKind = IdKind<AreaId>;

// The kind of a field type. A layer with value records of its own (the
// game's composite states) adds a specialisation beside the record.
template <class T>
struct KindFor;

template <>
struct KindFor<bool> {
  using type = BoolKind;
};
template <std::integral T>
requires(!std::is_same_v<T, bool>) struct KindFor<T> {
  using type = IntegerKind<T>;
};
template <>
struct KindFor<float> {
  using type = F32Kind;
};
template <>
struct KindFor<NullableString> {
  using type = StringKind;
};
template <class E>
requires std::is_enum_v<E>
struct KindFor<E> {
  using type = EnumKind<E>;
};
template <>
struct KindFor<Vector3> {
  using type = Vector3Kind;
};
template <>
struct KindFor<PlayerId> {
  using type = PlayerIdKind;
};
template <>
struct KindFor<AreaId> {
  using type = AreaIdKind;
};

template <class T>
using KindOf = typename KindFor<T>::type;

}  // namespace multiplayer::field
