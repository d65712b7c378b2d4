/*
 * Encodes and decodes the fixed parts of the replication messages; the component records that
 * follow are handled elsewhere. Writers put the code byte first, while readers expect it to be
 * consumed already.
 */
#include "multiplayer/ReplicationMessages.h"

#include <string>

namespace multiplayer::replication {

using platform::io::ReadError;

std::int32_t ReadCount(platform::io::ByteReader& reader, std::size_t minimumRecordSize,
                       const char* what) {
  const std::int32_t count = reader.ReadI32();
  // This must come before the cast below, which would turn a negative count into a huge one.
  if (count < 0)
    throw ReadError(std::string("negative ") + what + " count " + std::to_string(count));
  // Widened to 64 bits so that the product cannot wrap. A count of 3 with 6-byte records needs 18
  // bytes, so 17 remaining throws.
  if (static_cast<std::uint64_t>(count) * minimumRecordSize > reader.Remaining()) {
    throw ReadError(std::string(what) + " count " + std::to_string(count) + " exceeds the " +
                    std::to_string(reader.Remaining()) + " bytes that follow");
  }
  return count;
}

void WriteChangeOwnership(platform::io::ByteWriter& writer, PlayerId newOwner,
                          std::span<const NetworkId> ids) {
  writer.WriteU8(ToByte(RelayMessageCode::EcsChangeOwnership));
  newOwner.Write(writer);
  for (const NetworkId& id : ids) id.Write(writer);
}

NetworkId ChangeOwnershipMessage::At(std::size_t i) const {
  // The index is not checked here: callers must keep i below count.
  platform::io::ByteReader r(ids.subspan(i * NetworkId::kWireSize, NetworkId::kWireSize));
  return NetworkId::Read(r);
}

ChangeOwnershipMessage ReadChangeOwnership(platform::io::ByteReader& reader) {
  ChangeOwnershipMessage m;
  m.owner = PlayerId::Read(reader);
  // The count is derived, not sent: with 20 bytes left and 6-byte ids it is 3, and 2 bytes stay
  // unread. The ids must therefore come last in the message.
  m.count = reader.Remaining() / NetworkId::kWireSize;
  m.ids = reader.ReadBytes(m.count * NetworkId::kWireSize);
  return m;
}

void WriteDeleteEntity(platform::io::ByteWriter& writer, NetworkId id) {
  writer.WriteU8(ToByte(RelayMessageCode::EcsDeleteEntity));
  id.Write(writer);
}

NetworkId ReadDeleteEntity(platform::io::ByteReader& reader) { return NetworkId::Read(reader); }

void WriteEntityMessageHeader(platform::io::ByteWriter& writer, RelayMessageCode code,
                              NetworkId scope) {
  writer.WriteU8(ToByte(code));
  scope.Write(writer);
}

EntityMessageHeader ReadEntityMessageHeader(platform::io::ByteReader& reader) {
  EntityMessageHeader h;
  h.scope = NetworkId::Read(reader);
  h.count = ReadCount(reader, kMetadataRecordSize, "entity");
  return h;
}

void WriteDeltaHeader(platform::io::ByteWriter& writer, NetworkedComponentId component) {
  writer.WriteU8(ToByte(RelayMessageCode::EcsDelta));
  component.Write(writer);
}

}  // namespace multiplayer::replication
