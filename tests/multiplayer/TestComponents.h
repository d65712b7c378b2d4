/*
 * Provides the components that the replication tests send around, each able to write itself whole,
 * write just its changed fields, read both forms back and skip a delta. A delta is the dirty mask
 * followed by the marked fields in ascending bit order, with bit i standing for field i.
 * WriteDelta, ReadDelta and SkipDelta must agree on that order and on each field's size, or the
 * records after it are read from the wrong place. Writing never clears dirtyMask; that is left to
 * the code that sends.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "multiplayer/FieldCodec.h"
#include "multiplayer/NetworkedComponent.h"
#include "multiplayer/Vector3.h"

// Networked components shaped like the game's: primitive fields applied
// through their setters (floats with a 0.1 tolerance, a string), value-record
// fields stored directly with their bits set, and wide masks.
namespace mp_test {

using multiplayer::FieldBit;
using multiplayer::MaskFor;
using platform::io::ByteReader;
using platform::io::ByteWriter;
namespace field = multiplayer::field;

// The usual patched component: reading goes through the setters, so a value that does not differ
// from the stored one leaves its bit alone.
struct HpComponent {
  static constexpr int kFieldCount = 3;
  using Mask = MaskFor<kFieldCount>;
  float hp = 0;
  float maxHp = 0;
  std::uint8_t level = 0;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  // Both assignments hang on the `if` through the comma. A change within the tolerance, say 10 to
  // 10.05, is neither stored nor marked, so the old value stays.
  void Hp_SetFromGame(float v) {
    if (field::F32Kind::Differs(hp, v)) hp = v, dirtyMask |= FieldBit<Mask>(0);
  }
  void MaxHp_SetFromGame(float v) {
    if (field::F32Kind::Differs(maxHp, v)) maxHp = v, dirtyMask |= FieldBit<Mask>(1);
  }
  void Level_SetFromGame(std::uint8_t v) {
    if (field::U8Kind::Differs(level, v)) level = v, dirtyMask |= FieldBit<Mask>(2);
  }
  void Serialize(ByteWriter& w) const {
    w.WriteF32(hp);
    w.WriteF32(maxHp);
    w.WriteU8(level);
  }
  void Deserialize(ByteReader& r) {
    Hp_SetFromGame(r.ReadF32());
    MaxHp_SetFromGame(r.ReadF32());
    Level_SetFromGame(r.ReadU8());
  }
  // Mask 5, for example, gives 6 bytes: the mask, four of hp and one of level. A clean component
  // still writes its zero mask.
  void WriteDelta(ByteWriter& w) const {
    w.WriteU8(dirtyMask);
    if (dirtyMask & 1) w.WriteF32(hp);
    if (dirtyMask & 2) w.WriteF32(maxHp);
    if (dirtyMask & 4) w.WriteU8(level);
  }
  void ReadDelta(ByteReader& r) {
    const Mask m = r.ReadU8();
    if (m & 1) Hp_SetFromGame(r.ReadF32());
    if (m & 2) MaxHp_SetFromGame(r.ReadF32());
    if (m & 4) Level_SetFromGame(r.ReadU8());
  }
  // Static because it needs no component: it moves the reader past a record by the mask alone, 1 +
  // 4 + 1 bytes for mask 5.
  static void SkipDelta(ByteReader& r) {
    const Mask m = r.ReadU8();
    if (m & 1) r.Skip(4);
    if (m & 2) r.Skip(4);
    if (m & 4) r.Skip(1);
  }
  // The masks are compared too, so equal fields with different dirtyMask values are unequal.
  friend bool operator==(const HpComponent&, const HpComponent&) = default;
};

struct NicknameComponent {
  static constexpr int kFieldCount = 1;
  using Mask = MaskFor<kFieldCount>;
  std::string nickname;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  void Nickname_SetFromGame(const std::string& v) {
    if (nickname != v) nickname = v, dirtyMask |= 1;
  }
  void Serialize(ByteWriter& w) const { w.WriteString(nickname); }
  void Deserialize(ByteReader& r) { Nickname_SetFromGame(r.ReadString()); }
  void WriteDelta(ByteWriter& w) const {
    w.WriteU8(dirtyMask);
    if (dirtyMask & 1) w.WriteString(nickname);
  }
  void ReadDelta(ByteReader& r) {
    if (r.ReadU8() & 1) Nickname_SetFromGame(r.ReadString());
  }
  // A string has no fixed size, so the skip must take the length from the data itself, unlike the
  // fixed skips of the other components.
  static void SkipDelta(ByteReader& r) {
    if (r.ReadU8() & 1) field::StringKind::Skip(r);
  }
  friend bool operator==(const NicknameComponent&, const NicknameComponent&) = default;
};

// Has no setters: code that assigns position or rotation must also set bit 1 or 2 in dirtyMask, or
// the change is left out of the delta.
struct TransformComponent {
  static constexpr int kFieldCount = 2;
  using Mask = MaskFor<kFieldCount>;
  multiplayer::Vector3 position;
  multiplayer::Vector3 rotation;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  void Serialize(ByteWriter& w) const {
    position.Write(w);
    rotation.Write(w);
  }
  void Deserialize(ByteReader& r) {
    position = multiplayer::Vector3::Read(r);
    rotation = multiplayer::Vector3::Read(r);
    // Marks both fields without comparing, so reading equal values still leaves the component
    // dirty.
    dirtyMask |= 3;
  }
  void WriteDelta(ByteWriter& w) const {
    w.WriteU8(dirtyMask);
    if (dirtyMask & 1) position.Write(w);
    if (dirtyMask & 2) rotation.Write(w);
  }
  void ReadDelta(ByteReader& r) {
    const Mask m = r.ReadU8();
    if (m & 1) position = multiplayer::Vector3::Read(r), dirtyMask |= 1;
    if (m & 2) rotation = multiplayer::Vector3::Read(r), dirtyMask |= 2;
  }
  static void SkipDelta(ByteReader& r) {
    const Mask m = r.ReadU8();
    // A Vector3 is three four-byte floats.
    if (m & 1) r.Skip(12);
    if (m & 2) r.Skip(12);
  }
  friend bool operator==(const TransformComponent&, const TransformComponent&) = default;
};

// N one-byte fields, through their setters.
template <int N>
struct WideComponent {
  static constexpr int kFieldCount = N;
  using Mask = MaskFor<kFieldCount>;
  std::array<std::uint8_t, N> values{};
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  // i must lie in 0 to N-1, as neither the array access nor the shift is checked here. Fields
  // start at 0, so setting 0 on a fresh component marks nothing.
  void Set(int i, std::uint8_t v) {
    if (field::U8Kind::Differs(values[static_cast<std::size_t>(i)], v)) {
      values[static_cast<std::size_t>(i)] = v;
      dirtyMask |= FieldBit<Mask>(i);
    }
  }
  void Serialize(ByteWriter& w) const {
    for (auto v : values) w.WriteU8(v);
  }
  void Deserialize(ByteReader& r) {
    for (int i = 0; i < N; ++i) Set(i, r.ReadU8());
  }
  void WriteDelta(ByteWriter& w) const {
    // The mask is written at its full width. Nine fields already need bit 8, which a single byte
    // cannot hold, so WriteU8 would lose it.
    field::IntegerKind<Mask>::Write(w, dirtyMask);
    for (int i = 0; i < N; ++i) {
      if (dirtyMask & FieldBit<Mask>(i)) w.WriteU8(values[static_cast<std::size_t>(i)]);
    }
  }
  void ReadDelta(ByteReader& r) {
    const Mask m = field::IntegerKind<Mask>::Read(r);
    for (int i = 0; i < N; ++i) {
      if (m & FieldBit<Mask>(i)) Set(i, r.ReadU8());
    }
  }
  static void SkipDelta(ByteReader& r) {
    const Mask m = field::IntegerKind<Mask>::Read(r);
    for (int i = 0; i < N; ++i) {
      if (m & FieldBit<Mask>(i)) r.Skip(1);
    }
  }
  friend bool operator==(const WideComponent&, const WideComponent&) = default;
};

// Replaced whole by a delta rather than patched.
struct ForcedComponent {
  static constexpr int kFieldCount = 2;
  // Tells the replication code not to patch the existing value. Starting from a fresh component, a
  // delta with mask 2 leaves a at 0, so a sender has to mark each field it wants kept.
  static constexpr bool kForceSet = true;
  using Mask = MaskFor<kFieldCount>;
  // The order of members matters to aggregate initialisation: ForcedComponent{1, 2, 0, 0} sets a,
  // b and then the two masks.
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  void Serialize(ByteWriter& w) const {
    w.WriteU8(a);
    w.WriteU8(b);
  }
  // Leaves dirtyMask untouched, whereas ReadDelta marks what it reads.
  void Deserialize(ByteReader& r) {
    a = r.ReadU8();
    b = r.ReadU8();
  }
  void WriteDelta(ByteWriter& w) const {
    w.WriteU8(dirtyMask);
    if (dirtyMask & 1) w.WriteU8(a);
    if (dirtyMask & 2) w.WriteU8(b);
  }
  void ReadDelta(ByteReader& r) {
    const Mask m = r.ReadU8();
    if (m & 1) a = r.ReadU8(), dirtyMask |= 1;
    if (m & 2) b = r.ReadU8(), dirtyMask |= 2;
  }
  static void SkipDelta(ByteReader& r) {
    const Mask m = r.ReadU8();
    if (m & 1) r.Skip(1);
    if (m & 2) r.Skip(1);
  }
  friend bool operator==(const ForcedComponent&, const ForcedComponent&) = default;
};

// A plain (not networked) component of the room kind, carried by area scope entities.
struct RoomRules {
  std::uint8_t rounds = 0;
  friend bool operator==(const RoomRules&, const RoomRules&) = default;
};

}  // namespace mp_test
