#pragma once

#include <cstdint>
#include <span>

#include "multiplayer/Ids.h"
#include "multiplayer/PlayerIdListView.h"
#include "multiplayer/RelayMessageCode.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// Who receives a custom relay event. A byte outside the table names no
// target; the relay drops such an event.
enum class RelayEventTarget : std::uint8_t {
  AreaOfInterestOthers = 0,
  AreaOfInterestAll = 1,
  GlobalOthers = 2,
  GlobalAll = 3,
  EntityOwner = 4,
  TargetPlayers = 5,
};

constexpr bool IsKnownRelayEventTarget(RelayEventTarget target) {
  return static_cast<std::uint8_t>(target) <=
         static_cast<std::uint8_t>(RelayEventTarget::TargetPlayers);
}

// The header of a custom relay event (codes 0 to 149): code, claimed sender,
// target kind and, for TargetPlayers only, the listed players. The list views
// the message's own bytes and is valid while they are.
struct CustomRelayEventHeader {
  RelayMessageCode eventCode = RelayMessageCode::MinClientRpcEvent;
  RelayEventTarget target = RelayEventTarget::AreaOfInterestOthers;
  PlayerId sender;
  PlayerIdListView targetPlayerIds;
};

// Reads the header after the code byte, which the caller has read and passes
// in. Leaves the reader before the payload (before the NetworkId for
// EntityOwner). Throws platform::io::ReadError when the message ends inside
// the header.
CustomRelayEventHeader GetCustomRelayEventHeader(platform::io::ByteReader& reader,
                                                 RelayMessageCode code);

// Writes code, sender and target kind, and for TargetPlayers the u16 count
// and the players. Throws std::length_error for more than 65,535 players.
void PutCustomRelayEventHeader(platform::io::ByteWriter& writer, RelayMessageCode code,
                               PlayerId sender, RelayEventTarget target,
                               std::span<const PlayerId> targetPlayers = {});

// Appends the code byte of a server RPC event. Throws std::out_of_range,
// writing nothing, when the code lies outside MinServerRpcEvent..MaxServerRpcEvent.
void PutServerRpcEventHeader(platform::io::ByteWriter& writer, RelayMessageCode eventCode);

}  // namespace multiplayer
