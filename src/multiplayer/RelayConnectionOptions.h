#pragma once

#include <cstddef>
#include <cstdint>

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// How a client asks for its PlayerId. Sent as one byte; a byte outside the
// table is kept as it stands and refused by the assignment.
enum class PlayerIdAssignmentMode : std::int32_t {
  Automatic = 0,
  AtLeast = 1,
  Exact = 2,
};

// The connection data of a client's connect request: the ticket, the
// assignment mode and the requested PlayerId (21 bytes; more is ignored).
struct RelayConnectionOptions {
  static constexpr std::size_t kWireSize = 21;

  ConnectionTicket ticket;
  PlayerIdAssignmentMode assignmentMode = PlayerIdAssignmentMode::Automatic;
  PlayerId playerId;

  void Write(platform::io::ByteWriter& writer) const;
  // Throws platform::io::ReadError when the ticket length is not 16 or the
  // data ends before a field.
  static RelayConnectionOptions Read(platform::io::ByteReader& reader);

  friend bool operator==(const RelayConnectionOptions&, const RelayConnectionOptions&) = default;
};

}  // namespace multiplayer
