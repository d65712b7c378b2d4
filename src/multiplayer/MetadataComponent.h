#pragma once

#include <cstdint>

#include "multiplayer/Ids.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// Carried by every networked entity: its identity, the archetype it was built
// from and the player that owns it (and sends its deltas). Packed: the 9 bytes
// travel as they are in the metadata record. The archetype and owner are kept
// as plain integers because members of a packed type must not be bound to
// references; use the accessors.
#pragma pack(push, 1)
struct MetadataComponent {
  static constexpr std::size_t kWireSize = 9;

  NetworkId networkId;
  std::uint8_t archetypeId = 0;
  std::uint16_t owner = 0;

  static MetadataComponent Make(NetworkId id, ArchetypeId archetype, PlayerId ownerId) {
    MetadataComponent m;
    m.networkId = id;
    m.archetypeId = archetype.Value();
    m.owner = ownerId.Value();
    return m;
  }

  NetworkId Id() const { return networkId; }
  ArchetypeId Archetype() const { return ArchetypeId(archetypeId); }
  PlayerId Owner() const { return PlayerId(owner); }
  void SetOwner(PlayerId id) { owner = id.Value(); }

  void Write(platform::io::ByteWriter& writer) const;
  static MetadataComponent Read(platform::io::ByteReader& reader);

  friend bool operator==(const MetadataComponent& a, const MetadataComponent& b) {
    return a.networkId == b.networkId && a.archetypeId == b.archetypeId && a.owner == b.owner;
  }
};
#pragma pack(pop)
static_assert(sizeof(MetadataComponent) == MetadataComponent::kWireSize,
              "MetadataComponent must stay packed");

}  // namespace multiplayer
