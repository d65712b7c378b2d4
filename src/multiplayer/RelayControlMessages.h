#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// The relay's control messages (codes 251 to 255). Each writer appends the
// whole message, code byte first; each reader starts after the code byte,
// which the dispatcher has read, and throws platform::io::ReadError on a
// short or malformed message. Counts from the wire are checked against the
// bytes that remain before anything is allocated.

// 255, to a newly accepted client.
struct HandshakeMessage {
  static constexpr std::size_t kFixedSize = 29;  // with no other players

  ConnectionTicket ticket;  // for the user's next connection
  PlayerId playerId;
  std::int32_t nextEntitySequence = 1;
  std::vector<PlayerId> otherPlayers;  // in the order they connected

  static HandshakeMessage Read(platform::io::ByteReader& reader);
  friend bool operator==(const HandshakeMessage&, const HandshakeMessage&) = default;
};

// Writes the handshake for `player`, listing `connectedPlayers` in order with
// every occurrence of `player` left out.
void WriteHandshake(platform::io::ByteWriter& writer, const ConnectionTicket& ticket,
                    PlayerId player, std::int32_t nextEntitySequence,
                    std::span<const PlayerId> connectedPlayers);

// 252, to the others when a player connects or disconnects.
struct OtherPlayerConnectionMessage {
  static constexpr std::size_t kWireSize = 4;

  PlayerId playerId;
  bool connected = false;

  void Write(platform::io::ByteWriter& writer) const;
  static OtherPlayerConnectionMessage Read(platform::io::ByteReader& reader);
  friend bool operator==(const OtherPlayerConnectionMessage&,
                         const OtherPlayerConnectionMessage&) = default;
};

// 251, to the other members of an area when a player joins or leaves it.
struct OtherPlayerAreaMessage {
  static constexpr std::size_t kWireSize = 4;

  PlayerId playerId;
  bool joined = false;

  void Write(platform::io::ByteWriter& writer) const;
  static OtherPlayerAreaMessage Read(platform::io::ByteReader& reader);
  friend bool operator==(const OtherPlayerAreaMessage&, const OtherPlayerAreaMessage&) = default;
};

// 253, to the player itself after its own join (with the area and the other
// members) or leave (4 bytes).
struct AreaMessage {
  static constexpr std::size_t kJoinFixedSize = 8;  // with no other members
  static constexpr std::size_t kLeaveSize = 4;

  PlayerId playerId;
  bool joined = false;
  AreaId areaId;                       // join only
  std::vector<PlayerId> otherMembers;  // join only, in the order they joined

  static AreaMessage Read(platform::io::ByteReader& reader);
  friend bool operator==(const AreaMessage&, const AreaMessage&) = default;
};

// Writes the join form for `player`, listing `members` in order with every
// occurrence of `player` left out. Throws std::length_error when more than
// 65,535 others remain (the count is 16 bits).
void WriteAreaJoin(platform::io::ByteWriter& writer, PlayerId player, AreaId area,
                   std::span<const PlayerId> members);
void WriteAreaLeave(platform::io::ByteWriter& writer, PlayerId player);

// 254, from a client: join an area (flag 1) or leave its area (any other flag,
// no AreaId follows).
struct RequestAreaMessage {
  PlayerId playerId;  // as the client claims it
  bool join = false;
  AreaId areaId;  // join only

  void Write(platform::io::ByteWriter& writer) const;
  static RequestAreaMessage Read(platform::io::ByteReader& reader);
  friend bool operator==(const RequestAreaMessage&, const RequestAreaMessage&) = default;
};

}  // namespace multiplayer
