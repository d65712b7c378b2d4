#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "talvor/common/AttributesState.h"
#include "talvor/common/EquipmentState.h"

namespace talvor {

// A text field; peers tell a null text from an empty one in change tests, but
// both travel as the count 0.
using NullableString = std::optional<std::string>;

namespace fields {

// How a value read from the wire reaches the component.
enum class ReadRule {
  kThroughSetter,  // the change test runs; only a change is stored and marked
  kStoreAndMark,   // stored whatever the old value, always marked
  kEnum,           // a snapshot stores without marking; a delta goes through the setter
};

// Change thresholds, in single precision: peers compare with the same floats.
inline constexpr float kFloatThreshold = 0.1f;
inline constexpr float kVectorSquaredThreshold = 0.01f;
inline constexpr float kAttributesTolerance = 0.01f;

// The largest text a string field can carry: its u16 count holds length + 1.
inline constexpr std::size_t kMaxStringBytes = 65534;

struct BoolKind {
  using Value = bool;
  static constexpr ReadRule kRule = ReadRule::kThroughSetter;
  static bool Differs(bool current, bool next) { return current != next; }
  static void Write(platform::io::ByteWriter& w, bool v) { w.WriteU8(v ? 1 : 0); }
  static bool Read(platform::io::ByteReader& r) { return r.ReadU8() == 1; }
  static void Skip(platform::io::ByteReader& r) { r.Skip(1); }
};

struct U8Kind {
  using Value = std::uint8_t;
  static constexpr ReadRule kRule = ReadRule::kThroughSetter;
  static bool Differs(std::uint8_t current, std::uint8_t next) { return current != next; }
  static void Write(platform::io::ByteWriter& w, std::uint8_t v) { w.WriteU8(v); }
  static std::uint8_t Read(platform::io::ByteReader& r) { return r.ReadU8(); }
  static void Skip(platform::io::ByteReader& r) { r.Skip(1); }
};

struct I32Kind {
  using Value = std::int32_t;
  static constexpr ReadRule kRule = ReadRule::kThroughSetter;
  static bool Differs(std::int32_t current, std::int32_t next) { return current != next; }
  static void Write(platform::io::ByteWriter& w, std::int32_t v) { w.WriteI32(v); }
  static std::int32_t Read(platform::io::ByteReader& r) { return r.ReadI32(); }
  static void Skip(platform::io::ByteReader& r) { r.Skip(4); }
};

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
  using Value = multiplayer::Vector3;
  static constexpr ReadRule kRule = ReadRule::kStoreAndMark;
  // (dx^2 + dy^2) + dz^2 in single precision; NaN never counts as a change.
  static bool Differs(const multiplayer::Vector3& current, const multiplayer::Vector3& next) {
    const float dx = current.x - next.x;
    const float dy = current.y - next.y;
    const float dz = current.z - next.z;
    return (dx * dx + dy * dy) + dz * dz > kVectorSquaredThreshold;
  }
  static void Write(platform::io::ByteWriter& w, const multiplayer::Vector3& v) { v.Write(w); }
  static multiplayer::Vector3 Read(platform::io::ByteReader& r) {
    return multiplayer::Vector3::Read(r);
  }
  static void Skip(platform::io::ByteReader& r) { r.Skip(multiplayer::Vector3::kWireSize); }
};

struct PlayerIdKind {
  using Value = multiplayer::PlayerId;
  static constexpr ReadRule kRule = ReadRule::kStoreAndMark;
  static bool Differs(multiplayer::PlayerId current, multiplayer::PlayerId next) {
    return current != next;
  }
  static void Write(platform::io::ByteWriter& w, multiplayer::PlayerId v) { v.Write(w); }
  static multiplayer::PlayerId Read(platform::io::ByteReader& r) {
    return multiplayer::PlayerId::Read(r);
  }
  static void Skip(platform::io::ByteReader& r) { r.Skip(multiplayer::PlayerId::kWireSize); }
};

struct AttributesKind {
  using Value = AttributesState;
  static constexpr ReadRule kRule = ReadRule::kStoreAndMark;
  static bool Differs(const AttributesState& current, const AttributesState& next) {
    return !current.DeltaEquals(next, kAttributesTolerance);
  }
  static void Write(platform::io::ByteWriter& w, const AttributesState& v) { v.Serialize(w); }
  static AttributesState Read(platform::io::ByteReader& r) {
    AttributesState state;
    state.Deserialize(r);
    return state;
  }
  static void Skip(platform::io::ByteReader& r) { AttributesState::Skip(r); }
};

struct EquipmentKind {
  using Value = EquipmentState;
  static constexpr ReadRule kRule = ReadRule::kStoreAndMark;
  static bool Differs(const EquipmentState& current, const EquipmentState& next) {
    return !current.DeltaEquals(next);
  }
  static void Write(platform::io::ByteWriter& w, const EquipmentState& v) { v.Serialize(w); }
  static EquipmentState Read(platform::io::ByteReader& r) {
    EquipmentState state;
    state.Deserialize(r);
    return state;
  }
  static void Skip(platform::io::ByteReader& r) { r.Skip(EquipmentState::kWireSize); }
};

}  // namespace fields
}  // namespace talvor
