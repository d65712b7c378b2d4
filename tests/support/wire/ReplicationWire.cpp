/*
 * Turns the bytes of one relay message into calls on a ReplicationWireReader.
 * WalkReplicationMessage takes the first byte as the code and picks a walk for it. The walk and
 * the caller's ReadValue share one ByteReader, so a read starts where the previous one stopped,
 * and a value read too short or too long shifts what follows. A ReadError from a bounds check, a
 * count check or ReadValue itself ends the walk and comes back as Malformed.
 */
#include "support/wire/ReplicationWire.h"

namespace relay_test {

namespace {

using multiplayer::RelayMessageCode;

// A count from the wire drives a loop only once the bytes left could hold that many records of
// at least `recordSize` bytes each.
std::size_t CheckedCount(std::int32_t count, std::size_t recordSize,
                         const platform::io::ByteReader& reader, const char* what) {
  // Dividing the bytes left, instead of multiplying the count, cannot overflow. With 20 bytes left
  // and records of 6, a count of 3 passes and 4 is refused.
  if (count < 0 || static_cast<std::size_t>(count) > reader.Remaining() / recordSize) {
    throw platform::io::ReadError(std::string(what) + " count " + std::to_string(count) +
                                  " exceeds the " + std::to_string(reader.Remaining()) +
                                  " bytes left");
  }
  return static_cast<std::size_t>(count);
}

void WalkOwnership(platform::io::ByteReader& r, ReplicationWireReader& reader) {
  const auto owner = multiplayer::PlayerId::Read(r);
  // No count: the ids run to the end of the message.
  while (r.Remaining() >= multiplayer::NetworkId::kWireSize) {
    // An id cut short at the end stays unread and the walk still completes; with no ids at all the
    // reader is not called.
    reader.OnOwnerChanged(owner, multiplayer::NetworkId::Read(r));
  }
}

WalkResult WalkEntities(RelayMessageCode code, platform::io::ByteReader& r,
                        ReplicationWireReader& reader) {
  const auto head = ReadEntityMessageHead(r);
  const std::size_t count =
      CheckedCount(head.count, multiplayer::MetadataComponent::kWireSize, r, "metadata record");
  // Called after the count check, so a head with an impossible count hands nothing to the reader.
  reader.OnEntityMessage(code, head);
  for (std::size_t i = 0; i < count; ++i)
    reader.OnMetadata(multiplayer::MetadataComponent::Read(r));
  // The snapshot body: sections to the end of the message.
  while (!r.AtEnd()) {
    const auto component = multiplayer::NetworkedComponentId::Read(r);
    // A value's size is unknown here, so the id alone is the least a record can take. A count that
    // passes can still run out of bytes inside ReadValue, which ends as Malformed.
    const std::size_t records =
        CheckedCount(r.ReadI32(), multiplayer::NetworkId::kWireSize, r, "snapshot record");
    for (std::size_t i = 0; i < records; ++i) {
      const auto id = multiplayer::NetworkId::Read(r);
      if (!reader.ReadValue(component, id, ValueForm::Snapshot, r)) {
        return WalkResult::UnknownComponent;
      }
    }
  }
  return WalkResult::Complete;
}

WalkResult WalkDelta(platform::io::ByteReader& r, ReplicationWireReader& reader) {
  // One component covers the whole message, so it is read once, ahead of the loop.
  const auto component = multiplayer::NetworkedComponentId::Read(r);
  // Fewer bytes than a NetworkId after the last record are no record.
  while (r.Remaining() >= multiplayer::NetworkId::kWireSize) {
    const auto id = multiplayer::NetworkId::Read(r);
    if (!reader.ReadValue(component, id, ValueForm::Delta, r)) return WalkResult::UnknownComponent;
  }
  return WalkResult::Complete;
}

}  // namespace

std::optional<RelayMessageCode> CodeOf(std::span<const std::uint8_t> message) {
  if (message.empty()) return std::nullopt;
  // A byte with no named enumerator is passed on as well; callers filter it with
  // IsReplicationCode.
  return static_cast<RelayMessageCode>(message[0]);
}

bool IsReplicationCode(RelayMessageCode code) { return multiplayer::IsBuiltInEvent(code); }

EntityMessageHead ReadEntityMessageHead(platform::io::ByteReader& reader) {
  EntityMessageHead head;
  // Two separate reads keep the wire order, scope before count.
  head.scope = multiplayer::NetworkId::Read(reader);
  head.count = reader.ReadI32();
  return head;
}

const char* ToString(WalkResult result) {
  switch (result) {
    case WalkResult::Complete:
      return "complete";
    case WalkResult::NotReplication:
      return "not a replication message";
    case WalkResult::UnknownComponent:
      return "stopped at an unknown component";
    case WalkResult::Malformed:
      return "malformed";
  }
  return "?";
}

WalkResult WalkReplicationMessage(std::span<const std::uint8_t> message,
                                  ReplicationWireReader& reader) {
  const auto code = CodeOf(message);
  if (!code || !IsReplicationCode(*code)) return WalkResult::NotReplication;
  // The code byte exists here, since an empty message has already returned.
  platform::io::ByteReader r(message.subspan(1));
  try {
    switch (*code) {
      case RelayMessageCode::EcsChangeOwnership:
        WalkOwnership(r, reader);
        return WalkResult::Complete;
      case RelayMessageCode::EcsDeleteEntity:
        // A client's delete is forwarded with any bytes after the id: only the id counts.
        reader.OnDeleted(multiplayer::NetworkId::Read(r));
        return WalkResult::Complete;
      case RelayMessageCode::EcsCreateEntity:
      case RelayMessageCode::EcsSnapshot:
        return WalkEntities(*code, r, reader);
      case RelayMessageCode::EcsDelta:
        return WalkDelta(r, reader);
      // Reached only if IsReplicationCode lets through a code that has no walk here.
      default:
        return WalkResult::NotReplication;
    }
  } catch (const platform::io::ReadError&) {
    return WalkResult::Malformed;
  }
}

}  // namespace relay_test
