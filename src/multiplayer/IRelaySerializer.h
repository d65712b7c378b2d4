#pragma once

#include "multiplayer/RelayValue.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// Writes and reads single self-describing values: a u16 length (0 for null),
// a type code byte, then the type's payload.
class IRelaySerializer {
 public:
  virtual ~IRelaySerializer() = default;
  virtual void SerializeObject(platform::io::ByteWriter& writer, const RelayValue& value) const = 0;
  virtual RelayValue DeserializeObject(platform::io::ByteReader& reader) const = 0;
};

class RelaySerializer;

// Makes types known to a serializer by calling its RegisterType.
class IRelaySerializerRegistration {
 public:
  virtual ~IRelaySerializerRegistration() = default;
  virtual void Register(RelaySerializer& serializer) = 0;
};

}  // namespace multiplayer
