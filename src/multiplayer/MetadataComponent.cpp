/*
 * Converts the metadata record to and from nine bytes: network id, archetype, owner.
 */
#include "multiplayer/MetadataComponent.h"

namespace multiplayer {

void MetadataComponent::Write(platform::io::ByteWriter& writer) const {
  networkId.Write(writer);
  writer.WriteU8(archetypeId);
  writer.WriteU16(owner);
}

MetadataComponent MetadataComponent::Read(platform::io::ByteReader& reader) {
  // Checked up front, so a short record is refused before any byte is consumed.
  if (reader.Remaining() < kWireSize)
    throw platform::io::ReadError("a metadata record needs 9 bytes");
  MetadataComponent m;
  m.networkId = NetworkId::Read(reader);
  m.archetypeId = reader.ReadU8();
  m.owner = reader.ReadU16();
  return m;
}

}  // namespace multiplayer
