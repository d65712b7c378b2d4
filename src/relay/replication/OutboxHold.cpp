/*
 * Ends the connection of a recipient that holds too much and marks it as cut off.
 */
#include "relay/replication/OutboxHold.h"

#include "multiplayer/DisconnectedReason.h"
#include "relay/server/ConnectedPlayerTable.h"

namespace relay {

void OutboxHold::CutOff(multiplayer::PlayerId recipient, std::size_t held) {
  logger_.Warning("Disconnecting {PlayerId}: {Bytes} bytes of replication wait for its snapshot",
                  recipient, held);
  const ConnectedPlayer* player = relay_.ConnectedPlayers().FindByPlayer(recipient);
  if (player != nullptr) {
    relay_.KickPlayer(player->UserGuid,
                      static_cast<std::uint8_t>(multiplayer::DisconnectedReason::Kicked));
  }
  // Marked even when the table no longer has the player, so IsCutOff holds until Disconnected is
  // called.
  cutOff_.insert(recipient);
}

}  // namespace relay
