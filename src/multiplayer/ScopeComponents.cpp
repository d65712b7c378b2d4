/*
 * Stores the identity fields of player and area scope entities, tracks which of them changed, and
 * moves them to and from bytes. Setters and readers set a field's bit in dirtyMask, and WriteDelta
 * uses that mask to choose what it sends. Only the FromApi setters touch apiMask, which the field
 * descriptors query. Serialize and Deserialize handle every field without a mask, while the delta
 * methods put a mask byte first. Write, read and skip must agree on field order and size, or the
 * reader loses its place in the stream.
 */
#include "multiplayer/ScopeComponents.h"

#include "multiplayer/FieldCodec.h"

namespace multiplayer {

using platform::io::ByteReader;
using platform::io::ByteWriter;

namespace {
// Field numbers select mask bits, so they must be distinct within one component; the two zeros
// belong to different components with separate masks. Renumbering changes the delta format.
constexpr std::int32_t kPlayerIdField = 0;
constexpr std::int32_t kAreaIdField = 0;
constexpr std::int32_t kMasterClientField = 1;
}  // namespace

void PlayerScopeComponent::PlayerId_SetFromGame(multiplayer::PlayerId value) {
  // An unchanged value leaves the mask alone, so repeated sets cause no extra delta data.
  if (!field::Differs(playerId, value)) return;
  playerId = value;
  dirtyMask |= FieldBit<Mask>(kPlayerIdField);
}

void PlayerScopeComponent::PlayerId_SetFromApi(multiplayer::PlayerId value) {
  if (!field::Differs(playerId, value)) return;
  playerId = value;
  dirtyMask |= FieldBit<Mask>(kPlayerIdField);
  // Marked in addition to the dirty bit. The FromGame setter never clears this bit, so it survives
  // later game writes.
  apiMask |= FieldBit<Mask>(kPlayerIdField);
}

// Binds the getter, both setters, the apiMask test and the field number, so generic code changes
// the field through the same marking as direct callers.
const Field<PlayerScopeComponent, multiplayer::PlayerId> PlayerScopeComponent::Fields::PlayerId{
    [](const PlayerScopeComponent& c) { return c.playerId; },
    [](PlayerScopeComponent& c, multiplayer::PlayerId v) { c.PlayerId_SetFromGame(v); },
    [](PlayerScopeComponent& c, multiplayer::PlayerId v) { c.PlayerId_SetFromApi(v); },
    [](const PlayerScopeComponent& c) { return (c.apiMask & FieldBit<Mask>(kPlayerIdField)) != 0; },
    kPlayerIdField,
};

void PlayerScopeComponent::Serialize(ByteWriter& writer) const { playerId.Write(writer); }

void PlayerScopeComponent::Deserialize(ByteReader& reader) {
  // Value-record fields are stored directly and always marked.
  playerId = multiplayer::PlayerId::Read(reader);
  dirtyMask |= FieldBit<Mask>(kPlayerIdField);
}

// The mask byte is written even when no field follows. dirtyMask is not cleared here, so a second
// call writes the same fields again.
void PlayerScopeComponent::WriteDelta(ByteWriter& writer) const {
  writer.WriteU8(dirtyMask);
  if (dirtyMask & FieldBit<Mask>(kPlayerIdField)) playerId.Write(writer);
}

void PlayerScopeComponent::ReadDelta(ByteReader& reader) {
  const Mask mask = reader.ReadU8();
  if (mask & FieldBit<Mask>(kPlayerIdField)) {
    playerId = multiplayer::PlayerId::Read(reader);
    // Marked without comparing values, unlike the setters, so a following WriteDelta includes the
    // received field even if it was equal.
    dirtyMask |= FieldBit<Mask>(kPlayerIdField);
  }
}

// Consumes the same bytes as ReadDelta but stores and marks nothing.
void PlayerScopeComponent::SkipDelta(ByteReader& reader) {
  const Mask mask = reader.ReadU8();
  if (mask & FieldBit<Mask>(kPlayerIdField)) reader.Skip(multiplayer::PlayerId::kWireSize);
}

void AreaScopeComponent::AreaId_SetFromGame(multiplayer::AreaId value) {
  if (!field::Differs(areaId, value)) return;
  areaId = value;
  dirtyMask |= FieldBit<Mask>(kAreaIdField);
}

void AreaScopeComponent::AreaId_SetFromApi(multiplayer::AreaId value) {
  if (!field::Differs(areaId, value)) return;
  areaId = value;
  dirtyMask |= FieldBit<Mask>(kAreaIdField);
  apiMask |= FieldBit<Mask>(kAreaIdField);
}

void AreaScopeComponent::MasterClient_SetFromGame(multiplayer::PlayerId value) {
  if (!field::Differs(masterClient, value)) return;
  masterClient = value;
  dirtyMask |= FieldBit<Mask>(kMasterClientField);
}

// When the value does not differ, apiMask stays as it was too.
void AreaScopeComponent::MasterClient_SetFromApi(multiplayer::PlayerId value) {
  if (!field::Differs(masterClient, value)) return;
  masterClient = value;
  dirtyMask |= FieldBit<Mask>(kMasterClientField);
  apiMask |= FieldBit<Mask>(kMasterClientField);
}

const Field<AreaScopeComponent, multiplayer::AreaId> AreaScopeComponent::Fields::AreaId{
    [](const AreaScopeComponent& c) { return c.areaId; },
    [](AreaScopeComponent& c, multiplayer::AreaId v) { c.AreaId_SetFromGame(v); },
    [](AreaScopeComponent& c, multiplayer::AreaId v) { c.AreaId_SetFromApi(v); },
    [](const AreaScopeComponent& c) { return (c.apiMask & FieldBit<Mask>(kAreaIdField)) != 0; },
    kAreaIdField,
};

const Field<AreaScopeComponent, multiplayer::PlayerId> AreaScopeComponent::Fields::MasterClient{
    [](const AreaScopeComponent& c) { return c.masterClient; },
    [](AreaScopeComponent& c, multiplayer::PlayerId v) { c.MasterClient_SetFromGame(v); },
    [](AreaScopeComponent& c, multiplayer::PlayerId v) { c.MasterClient_SetFromApi(v); },
    [](const AreaScopeComponent& c) {
      return (c.apiMask & FieldBit<Mask>(kMasterClientField)) != 0;
    },
    kMasterClientField,
};

void AreaScopeComponent::Serialize(ByteWriter& writer) const {
  areaId.Write(writer);
  masterClient.Write(writer);
}

// Reads in the order Serialize writes. Each field is marked right after it is stored, and both end
// up marked whatever their old values.
void AreaScopeComponent::Deserialize(ByteReader& reader) {
  areaId = multiplayer::AreaId::Read(reader);
  dirtyMask |= FieldBit<Mask>(kAreaIdField);
  masterClient = multiplayer::PlayerId::Read(reader);
  dirtyMask |= FieldBit<Mask>(kMasterClientField);
}

// Fields follow the mask in ascending field number. With only masterClient changed, the mask holds
// just the bit of field 1 and the player id comes directly after it.
void AreaScopeComponent::WriteDelta(ByteWriter& writer) const {
  writer.WriteU8(dirtyMask);
  if (dirtyMask & FieldBit<Mask>(kAreaIdField)) areaId.Write(writer);
  if (dirtyMask & FieldBit<Mask>(kMasterClientField)) masterClient.Write(writer);
}

void AreaScopeComponent::ReadDelta(ByteReader& reader) {
  const Mask mask = reader.ReadU8();
  if (mask & FieldBit<Mask>(kAreaIdField)) {
    areaId = multiplayer::AreaId::Read(reader);
    dirtyMask |= FieldBit<Mask>(kAreaIdField);
  }
  // Tested independently of the area bit; a field whose bit is clear has no bytes in the stream
  // and keeps its current value.
  if (mask & FieldBit<Mask>(kMasterClientField)) {
    masterClient = multiplayer::PlayerId::Read(reader);
    dirtyMask |= FieldBit<Mask>(kMasterClientField);
  }
}

void AreaScopeComponent::SkipDelta(ByteReader& reader) {
  const Mask mask = reader.ReadU8();
  // Each skip relies on kWireSize matching what the type's Write emits.
  if (mask & FieldBit<Mask>(kAreaIdField)) reader.Skip(multiplayer::AreaId::kWireSize);
  if (mask & FieldBit<Mask>(kMasterClientField)) reader.Skip(multiplayer::PlayerId::kWireSize);
}

}  // namespace multiplayer
