/*
 * Writes and reads a client's connection data in one fixed order, ticket, mode byte, player id,
 * which both functions must share.
 */
#include "multiplayer/RelayConnectionOptions.h"

namespace multiplayer {

void RelayConnectionOptions::Write(platform::io::ByteWriter& writer) const {
  ticket.Write(writer);
  writer.WriteU8(static_cast<std::uint8_t>(assignmentMode));
  playerId.Write(writer);
}

RelayConnectionOptions RelayConnectionOptions::Read(platform::io::ByteReader& reader) {
  RelayConnectionOptions options;
  options.ticket = ConnectionTicket::Read(reader);
  // A byte outside the enum, such as 7, passes through as 7 without an error here.
  options.assignmentMode = static_cast<PlayerIdAssignmentMode>(reader.ReadU8());
  options.playerId = PlayerId::Read(reader);
  return options;
}

}  // namespace multiplayer
