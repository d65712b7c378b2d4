#pragma once

#include "multiplayer/FieldCodec.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "talvor/common/AttributesState.h"
#include "talvor/common/EquipmentState.h"

namespace talvor {

// A text field; peers tell a null text from an empty one in change tests, but
// both travel as the count 0.
using NullableString = multiplayer::field::NullableString;

namespace fields {

// The largest text a string field can carry.
inline constexpr std::size_t kMaxStringBytes = multiplayer::field::kMaxStringBytes;
inline constexpr float kAttributesTolerance = 0.01f;

// The game's composite states: value-record fields with their own codec and
// delta comparison.
struct AttributesKind {
  using Value = AttributesState;
  static constexpr multiplayer::field::ReadRule kRule = multiplayer::field::ReadRule::kStoreAndMark;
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
  static constexpr multiplayer::field::ReadRule kRule = multiplayer::field::ReadRule::kStoreAndMark;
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

namespace multiplayer::field {
template <>
struct KindFor<talvor::AttributesState> {
  using type = talvor::fields::AttributesKind;
};
template <>
struct KindFor<talvor::EquipmentState> {
  using type = talvor::fields::EquipmentKind;
};
}  // namespace multiplayer::field
