#pragma once

#include <cstdint>
#include <vector>

#include "multiplayer/MetadataComponent.h"
#include "platform/io/ByteReader.h"

// Reads the head of an entity-created (248) or snapshot (249) message the way a client does,
// for the tests' assertions.
namespace relay_test {

struct EntityMessage {
  std::uint8_t code = 0;
  multiplayer::NetworkId scope;
  std::vector<multiplayer::MetadataComponent> records;
};

inline EntityMessage ReadEntityMessage(const std::vector<std::uint8_t>& bytes) {
  platform::io::ByteReader r(bytes);
  EntityMessage m;
  m.code = r.ReadU8();
  m.scope = multiplayer::NetworkId::Read(r);
  const std::int32_t count = r.ReadI32();
  for (std::int32_t i = 0; i < count; ++i)
    m.records.push_back(multiplayer::MetadataComponent::Read(r));
  return m;
}

// The NetworkIds of the records of a delta message (250) of a component with a one-byte mask
// whose fields are fixed-size: `recordSize` bytes per record after the NetworkId.
inline std::vector<multiplayer::NetworkId> DeltaIds(const std::vector<std::uint8_t>& bytes,
                                                    std::size_t recordSize) {
  platform::io::ByteReader r(bytes);
  r.Skip(2);
  std::vector<multiplayer::NetworkId> ids;
  while (!r.AtEnd()) {
    ids.push_back(multiplayer::NetworkId::Read(r));
    r.Skip(recordSize);
  }
  return ids;
}

}  // namespace relay_test
