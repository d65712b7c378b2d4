#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "multiplayer/Ids.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/RelayMessageCode.h"
#include "platform/io/ByteReader.h"

// The replication messages (246 to 250) as a game client written from their wire layouts reads
// them, for the tests' and the load tools' views of what a client ends with. It is written apart
// from the server's readers on purpose: a view that shared them would agree with any fault of
// theirs. It walks the framing (heads, counts, metadata records, sections, delta records); the
// components' values are the caller's, since a record carries no length of its own and only the
// registrations of both sides say how long a value is. Every read is bounds-checked and every
// count is checked against the bytes that remain before it drives a loop.
namespace relay_test {

// The message's code; nothing for an empty message.
std::optional<multiplayer::RelayMessageCode> CodeOf(std::span<const std::uint8_t> message);
bool IsReplicationCode(multiplayer::RelayMessageCode code);

// The head of an entity-created (248) or snapshot (249) message, as sent.
struct EntityMessageHead {
  multiplayer::NetworkId scope;  // creator 0 and sequence 0: the global scope
  std::int32_t count = 0;        // metadata records that follow
};
// Reads the head from `reader`, positioned after the code. The count is not checked against what
// follows, so the first fragment of a large message is enough; the walk below checks it.
EntityMessageHead ReadEntityMessageHead(platform::io::ByteReader& reader);

// How a record carries a component's value: every field in field-index order (a snapshot
// record), or the dirty mask and then the fields it flags (a delta record).
enum class ValueForm : std::uint8_t { Snapshot, Delta };

// What a walk hands its reader, in wire order.
class ReplicationWireReader {
 public:
  virtual ~ReplicationWireReader() = default;

  // 248 and 249: the head, then each metadata record, then the values of the snapshot body.
  virtual void OnEntityMessage(multiplayer::RelayMessageCode, const EntityMessageHead&) {}
  virtual void OnMetadata(const multiplayer::MetadataComponent&) {}
  // Reads one value of `component` for the entity `id` from `values`, in `form`; false for a
  // component it does not know, which ends the walk: without its layout the next record cannot
  // be found.
  virtual bool ReadValue(multiplayer::NetworkedComponentId component, multiplayer::NetworkId id,
                         ValueForm form, platform::io::ByteReader& values) = 0;
  // 247.
  virtual void OnDeleted(multiplayer::NetworkId) {}
  // 246, once for each entity handed over.
  virtual void OnOwnerChanged(multiplayer::PlayerId, multiplayer::NetworkId) {}
};

enum class WalkResult : std::uint8_t {
  Complete,          // every record read (a delta message's 1 to 5 trailing bytes ignored)
  NotReplication,    // empty, or a code outside 246 to 250: nothing read
  UnknownComponent,  // the reader refused a component; the rest of the message is unread
  Malformed,         // it ends inside a field, or a count is more than the bytes can hold
};
const char* ToString(WalkResult result);

// Walks one whole message. What was handed over before a refusal or a fault keeps its effect, as
// a client's apply does.
WalkResult WalkReplicationMessage(std::span<const std::uint8_t> message,
                                  ReplicationWireReader& reader);

}  // namespace relay_test
