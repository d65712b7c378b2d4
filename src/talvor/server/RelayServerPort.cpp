/*
 * Answers the game's questions about areas and players from the relay's server state, looking each
 * one up on every call, and hands outgoing messages to the relay server.
 */
#include "talvor/server/RelayServerPort.h"

#include <vector>

namespace talvor::server {

std::optional<platform::ecs::Entity> RelayServerPort::AreaScopeEntity(
    multiplayer::AreaId area) const {
  const auto found = state_.Areas().find(area);
  if (found == state_.Areas().end()) return std::nullopt;
  return found->second.ScopeEntity;
}

std::span<const multiplayer::PlayerId> RelayServerPort::AreaMembers(
    multiplayer::AreaId area) const {
  // An unknown area yields an empty span, the same answer as an area without members.
  if (!state_.Areas().contains(area)) return {};
  return state_.AreaMembers(area);
}

std::size_t RelayServerPort::ConnectedPlayerCount() const {
  return state_.ConnectedPlayers().size();
}

bool RelayServerPort::IsConnected(multiplayer::PlayerId player) const {
  return state_.Players().contains(player);
}

bool RelayServerPort::SendTo(multiplayer::PlayerId player, const platform::io::ByteWriter& writer,
                             platform::transport::DeliveryMethod delivery) {
  if (!IsConnected(player)) return false;
  state_.RelayServer().SendToAll(std::vector<multiplayer::PlayerId>{player}, writer, delivery);
  // True means the message was handed to the relay server, not that it arrived.
  return true;
}

}  // namespace talvor::server
