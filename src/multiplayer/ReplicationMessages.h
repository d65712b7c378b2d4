#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "multiplayer/Ids.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/RelayMessageCode.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

// Writers and readers of the five replication messages (246 to 250) and their
// records. Readers take a reader positioned just after the message code. Every
// count read from the wire is checked against the bytes that remain before it
// is used, so a count never sizes anything.
namespace multiplayer::replication {

inline constexpr std::size_t kCodeSize = 1;
inline constexpr std::size_t kCountSize = 4;
inline constexpr std::size_t kMetadataRecordSize = MetadataComponent::kWireSize;
// A delta record is a NetworkId and a delta form of at least one mask byte;
// records are read while at least a NetworkId's worth remains.
inline constexpr std::size_t kDeltaRecordMinimum = NetworkId::kWireSize;
// A snapshot record is a NetworkId and the component's snapshot form.
inline constexpr std::size_t kSnapshotRecordMinimum = NetworkId::kWireSize;
// 246: code, new owner, then NetworkIds to the end.
inline constexpr std::size_t kChangeOwnershipHeaderSize = kCodeSize + PlayerId::kWireSize;
// 247: code and one NetworkId.
inline constexpr std::size_t kDeleteEntitySize = kCodeSize + NetworkId::kWireSize;
// 248/249: code, scope NetworkId, count.
inline constexpr std::size_t kCreateEntityHeaderSize =
    kCodeSize + NetworkId::kWireSize + kCountSize;
// 250: code and component number.
inline constexpr std::size_t kDeltaHeaderSize = kCodeSize + NetworkedComponentId::kWireSize;

// The global scope in 248/249: creator 0, sequence 0.
inline constexpr NetworkId kGlobalScope{};

// A negative count, or one that more records than the remaining bytes could
// hold, is malformed input: platform::io::ReadError.
std::int32_t ReadCount(platform::io::ByteReader& reader, std::size_t minimumRecordSize,
                       const char* what);

// 246.
void WriteChangeOwnership(platform::io::ByteWriter& writer, PlayerId newOwner,
                          std::span<const NetworkId> ids);
struct ChangeOwnershipMessage {
  PlayerId owner;
  std::size_t count = 0;
  std::span<const std::uint8_t> ids;  // count * 6 bytes
  NetworkId At(std::size_t i) const;
};
ChangeOwnershipMessage ReadChangeOwnership(platform::io::ByteReader& reader);

// 247. The reader takes the first NetworkId and leaves any further bytes.
void WriteDeleteEntity(platform::io::ByteWriter& writer, NetworkId id);
NetworkId ReadDeleteEntity(platform::io::ByteReader& reader);

// 248 and 249: the code and the scope NetworkId; the count follows.
void WriteEntityMessageHeader(platform::io::ByteWriter& writer, RelayMessageCode code,
                              NetworkId scope);
struct EntityMessageHeader {
  NetworkId scope;
  std::int32_t count = 0;
};
// Reads the scope and the count; the count is checked against the metadata
// records that must follow.
EntityMessageHeader ReadEntityMessageHeader(platform::io::ByteReader& reader);

// 250: the code and the component number; records follow.
void WriteDeltaHeader(platform::io::ByteWriter& writer, NetworkedComponentId component);

}  // namespace multiplayer::replication
