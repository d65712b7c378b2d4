/*
 * Encodes and decodes the relay's control messages. The writers put a message code first, but the
 * Read functions start at the field after it, so the code must already be consumed when they are
 * called. Player lists carry a count in front, four bytes in a handshake and two in an area join,
 * and ReadPlayerIds checks it against the bytes left. The writers of those lists leave out the
 * player the message is about.
 */
#include "multiplayer/RelayControlMessages.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "multiplayer/RelayMessageCode.h"

namespace multiplayer {
namespace {

// Reads `count` PlayerIds after checking that the message holds them.
std::vector<PlayerId> ReadPlayerIds(platform::io::ByteReader& reader, std::size_t count) {
  // Checked before reserve, so a false count cannot cause a huge allocation, and by division, so a
  // large count cannot overflow a product. With 5 bytes left and 2 bytes per id, 2 ids fit and a
  // count of 3 throws.
  if (count > reader.Remaining() / PlayerId::kWireSize) {
    throw platform::io::ReadError("player list of " + std::to_string(count) +
                                  " entries is longer than the message");
  }
  std::vector<PlayerId> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(PlayerId::Read(reader));
  return ids;
}

// Writes every id except `leftOut` and returns how many were written.
std::size_t WriteOthers(platform::io::ByteWriter& writer, std::span<const PlayerId> ids,
                        PlayerId leftOut) {
  std::size_t written = 0;
  for (const PlayerId id : ids) {
    if (id == leftOut) continue;
    id.Write(writer);
    ++written;
  }
  return written;
}

}  // namespace

HandshakeMessage HandshakeMessage::Read(platform::io::ByteReader& reader) {
  HandshakeMessage m;
  m.ticket = ConnectionTicket::Read(reader);
  m.playerId = PlayerId::Read(reader);
  m.nextEntitySequence = reader.ReadI32();
  const std::int32_t count = reader.ReadI32();
  // Refused before the cast, which would turn -1 into the largest std::size_t.
  if (count < 0) throw platform::io::ReadError("negative player count in handshake");
  m.otherPlayers = ReadPlayerIds(reader, static_cast<std::size_t>(count));
  return m;
}

void WriteHandshake(platform::io::ByteWriter& writer, const ConnectionTicket& ticket,
                    PlayerId player, std::int32_t nextEntitySequence,
                    std::span<const PlayerId> connectedPlayers) {
  writer.WriteU8(ToByte(RelayMessageCode::HandshakeConnected));
  ticket.Write(writer);
  player.Write(writer);
  writer.WriteI32(nextEntitySequence);
  // The count is patched once the list is written, so it always matches it.
  const std::size_t countAt = writer.Length();
  writer.WriteI32(0);
  const std::size_t written = WriteOthers(writer, connectedPlayers, player);
  // Overwrites the four placeholder bytes. For connected players 1, 2, 3 and player 2, ids 1 and 3
  // are written and the count becomes 2.
  writer.PatchU32(countAt, static_cast<std::uint32_t>(written));
}

void OtherPlayerConnectionMessage::Write(platform::io::ByteWriter& writer) const {
  writer.WriteU8(ToByte(RelayMessageCode::OtherPlayerConnectionEvent));
  playerId.Write(writer);
  writer.WriteBool(connected);
}

OtherPlayerConnectionMessage OtherPlayerConnectionMessage::Read(platform::io::ByteReader& reader) {
  OtherPlayerConnectionMessage m;
  m.playerId = PlayerId::Read(reader);
  m.connected = reader.ReadBool();
  return m;
}

// Has the same layout as OtherPlayerConnectionMessage, an id and a flag, so only the code byte
// tells the two apart.
void OtherPlayerAreaMessage::Write(platform::io::ByteWriter& writer) const {
  writer.WriteU8(ToByte(RelayMessageCode::OtherPlayerAreaEvent));
  playerId.Write(writer);
  writer.WriteBool(joined);
}

OtherPlayerAreaMessage OtherPlayerAreaMessage::Read(platform::io::ByteReader& reader) {
  OtherPlayerAreaMessage m;
  m.playerId = PlayerId::Read(reader);
  m.joined = reader.ReadBool();
  return m;
}

AreaMessage AreaMessage::Read(platform::io::ByteReader& reader) {
  AreaMessage m;
  m.playerId = PlayerId::Read(reader);
  m.joined = reader.ReadBool();
  // A leave ends at the flag; areaId and otherMembers keep their defaults.
  if (!m.joined) return m;
  m.areaId = AreaId::Read(reader);
  // The count is read as an argument, so it is already consumed when ReadPlayerIds compares it
  // with the bytes left.
  m.otherMembers = ReadPlayerIds(reader, reader.ReadU16());
  return m;
}

void WriteAreaJoin(platform::io::ByteWriter& writer, PlayerId player, AreaId area,
                   std::span<const PlayerId> members) {
  // Counted ahead of any write, so a list that is too long throws with the writer untouched. The
  // test must match the one in WriteOthers, or the count would disagree with the list: members 4,
  // 5, 6 and player 5 give 2 in both.
  std::size_t others = 0;
  for (const PlayerId id : members) others += id == player ? 0 : 1;
  if (others > std::numeric_limits<std::uint16_t>::max()) {
    throw std::length_error("an area join lists at most 65535 other members");
  }
  writer.WriteU8(ToByte(RelayMessageCode::AreaEvent));
  player.Write(writer);
  writer.WriteBool(true);
  area.Write(writer);
  writer.WriteU16(static_cast<std::uint16_t>(others));
  WriteOthers(writer, members, player);
}

// Shares its code with the join; the false flag makes AreaMessage::Read stop before the area
// fields.
void WriteAreaLeave(platform::io::ByteWriter& writer, PlayerId player) {
  writer.WriteU8(ToByte(RelayMessageCode::AreaEvent));
  player.Write(writer);
  writer.WriteBool(false);
}

void RequestAreaMessage::Write(platform::io::ByteWriter& writer) const {
  writer.WriteU8(ToByte(RelayMessageCode::RequestAreaEvent));
  playerId.Write(writer);
  writer.WriteBool(join);
  // The area id is present only for a join, and Read branches on the same flag. Writing it for a
  // leave would put bytes after the flag that Read does not consume.
  if (join) areaId.Write(writer);
}

RequestAreaMessage RequestAreaMessage::Read(platform::io::ByteReader& reader) {
  RequestAreaMessage m;
  m.playerId = PlayerId::Read(reader);
  m.join = reader.ReadBool();
  if (m.join) m.areaId = AreaId::Read(reader);
  return m;
}

}  // namespace multiplayer
