/*
 * Defines test components that can travel whole or as a delta, and the registration classes that
 * enter them in the multiplayer registries. A setter raises its field's bit in dirtyMask;
 * WriteDelta writes that mask and the fields it names, and ReadDelta and SkipDelta must consume
 * exactly those bytes. Deserialize and ReadDelta store through the setters as well, so received
 * values become dirty and can be sent on. Nothing here clears a mask. The order of registration
 * fixes the component ids, which some tests write as plain numbers.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "multiplayer/AOTComponentRegistry.h"
#include "multiplayer/DefaultArchetypes.h"
#include "multiplayer/FieldCodec.h"
#include "multiplayer/JobRegistry.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/NetworkedComponentRegistry.h"
#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/PlayerIdProvider.h"
#include "multiplayer/ScopeComponentRegistries.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Store.h"
#include "multiplayer/Tags.h"
#include "platform/ecs/EntityStore.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

// Components and registrations shaped like the game's, for the relay's replication tests:
// an Unreliable transform written every tick, a ReliableOrdered hit-point record, an
// Unreliable free-text field that can outgrow a packet, and a room record on every area.
namespace relay_test {

using multiplayer::FieldBit;
using multiplayer::MaskFor;
using platform::io::ByteReader;
using platform::io::ByteWriter;

struct TransformComponent {
  static constexpr int kFieldCount = 2;
  using Mask = MaskFor<kFieldCount>;
  float x = 0, y = 0, z = 0;
  float yaw = 0;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  // The three coordinates share bit 0 and always travel together. The bit is raised even if the
  // position is unchanged, unlike the hit points and the note, which compare first.
  void Position_Set(float nx, float ny, float nz) {
    x = nx, y = ny, z = nz;
    dirtyMask |= FieldBit<Mask>(0);
  }
  void Yaw_Set(float v) {
    yaw = v;
    dirtyMask |= FieldBit<Mask>(1);
  }
  void Serialize(ByteWriter& w) const {
    w.WriteF32(x), w.WriteF32(y), w.WriteF32(z), w.WriteF32(yaw);
  }
  void Deserialize(ByteReader& r) {
    // Reads into locals first because C++ leaves the evaluation order of function arguments open;
    // three reads inside the call could swap the coordinates.
    const float a = r.ReadF32(), b = r.ReadF32(), c = r.ReadF32();
    Position_Set(a, b, c);
    Yaw_Set(r.ReadF32());
  }
  // With only the yaw set the mask is 2 and the delta takes 1 + 4 = 5 bytes; with both fields set
  // the mask is 3 and it takes 1 + 12 + 4 = 17.
  void WriteDelta(ByteWriter& w) const {
    w.WriteU8(dirtyMask);
    if (dirtyMask & 1) w.WriteF32(x), w.WriteF32(y), w.WriteF32(z);
    if (dirtyMask & 2) w.WriteF32(yaw);
  }
  void ReadDelta(ByteReader& r) {
    const Mask m = r.ReadU8();
    if (m & 1) {
      const float a = r.ReadF32(), b = r.ReadF32(), c = r.ReadF32();
      Position_Set(a, b, c);
    }
    if (m & 2) Yaw_Set(r.ReadF32());
  }
  // Static, so a record can be passed over without a component to read it into. The 12 and 4 are
  // the sizes of three floats and one; if they disagree with WriteDelta, whatever follows in the
  // message is misread.
  static void SkipDelta(ByteReader& r) {
    const Mask m = r.ReadU8();
    if (m & 1) r.Skip(12);
    if (m & 2) r.Skip(4);
  }
};

struct HpComponent {
  static constexpr int kFieldCount = 1;
  using Mask = MaskFor<kFieldCount>;
  std::int32_t hp = 0;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  // The comma puts both assignments under the condition, so setting the value already held leaves
  // the mask alone. Deserializing 0 into a fresh component therefore does not mark it dirty.
  void Hp_SetFromGame(std::int32_t v) {
    if (v != hp) hp = v, dirtyMask |= 1;
  }
  void Serialize(ByteWriter& w) const { w.WriteI32(hp); }
  void Deserialize(ByteReader& r) { Hp_SetFromGame(r.ReadI32()); }
  void WriteDelta(ByteWriter& w) const {
    w.WriteU8(dirtyMask);
    if (dirtyMask & 1) w.WriteI32(hp);
  }
  void ReadDelta(ByteReader& r) {
    if (r.ReadU8() & 1) Hp_SetFromGame(r.ReadI32());
  }
  static void SkipDelta(ByteReader& r) {
    if (r.ReadU8() & 1) r.Skip(4);
  }
};

struct NoteComponent {
  static constexpr int kFieldCount = 1;
  using Mask = MaskFor<kFieldCount>;
  std::string text;
  Mask dirtyMask = 0;
  Mask apiMask = 0;

  void Text_SetFromGame(const std::string& v) {
    if (v != text) text = v, dirtyMask |= 1;
  }
  void Serialize(ByteWriter& w) const { w.WriteString(text); }
  void Deserialize(ByteReader& r) { Text_SetFromGame(r.ReadString()); }
  void WriteDelta(ByteWriter& w) const {
    w.WriteU8(dirtyMask);
    if (dirtyMask & 1) w.WriteString(text);
  }
  void ReadDelta(ByteReader& r) {
    if (r.ReadU8() & 1) Text_SetFromGame(r.ReadString());
  }
  static void SkipDelta(ByteReader& r) {
    // The text has no fixed size, so it is read and thrown away to find its end.
    if (r.ReadU8() & 1) (void)r.ReadString();
  }
};

struct RoomRules {
  std::int32_t rounds = 0;
};

struct GameNetworkedRegistration : multiplayer::INetworkedComponentRegistration {
  void Register(multiplayer::NetworkedComponentRegistry& r) override {
    // Add new components after these: the sync tests write id 2 by hand for hit points and expect
    // the transform's system at id 3.
    r.RegisterComponent<HpComponent>(multiplayer::DeliveryMethod::ReliableOrdered,
                                     HpComponent{});                // 2
    r.RegisterComponent<TransformComponent>(TransformComponent{});  // 3, Unreliable
    r.RegisterComponent<NoteComponent>(NoteComponent{});            // 4, Unreliable
  }
};

struct GameAOTRegistration : multiplayer::IAOTComponentRegistration {
  void Register(multiplayer::AOTComponentRegistry& r) override {
    r.RegisterComponent<HpComponent>();
    r.RegisterComponent<multiplayer::AreaScopeComponent>();
    r.RegisterComponent<TransformComponent>();
    r.RegisterComponent<NoteComponent>();
    // RoomRules is listed here but not among the networked components, which is why it needs no
    // masks or serializers.
    r.RegisterComponent<RoomRules>();
  }
};

struct GameAreaRegistration : multiplayer::IAreaComponentRegistration {
  void Register(multiplayer::AreaComponentRegistry& r) override {
    // The 3 differs from the default of 0, so a registered value can be told from a default-built
    // one.
    r.RegisterComponent(RoomRules{3});
  }
};

// Monster (2): hit points, transform and a note; hero (3): hit points and transform, never
// handed over.
struct GameArchetypes : multiplayer::IArchetypeRegistration {
  // Both ids are assigned in Register, so they mean nothing until the store has run it. Monster
  // must be registered first to keep the numbers given above.
  multiplayer::ArchetypeId monster, hero;
  void Register(multiplayer::Store& store) override {
    monster = store.RegisterArchetype([](multiplayer::EntityBuilder& b) {
      b.Batch.Add(HpComponent{}).Add(TransformComponent{}).Add(NoteComponent{});
    });
    hero = store.RegisterArchetype([](multiplayer::EntityBuilder& b) {
      b.Batch.Add(HpComponent{}).Add(TransformComponent{});
      b.Batch.AddTag<multiplayer::DisallowOwnershipTransferTag>();
    });
  }
};

}  // namespace relay_test
