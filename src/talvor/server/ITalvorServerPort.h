#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "multiplayer/Ids.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/EntityStore.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/wire/DeliveryMethod.h"

namespace talvor::server {

// What the game's server code needs of the relay: the areas and their members,
// the connected players, the world and a way to reach one player. Implemented
// over the relay's server state and network context; relay thread only.
class ITalvorServerPort {
 public:
  virtual ~ITalvorServerPort() = default;

  // The area's scope entity; none when the area does not exist.
  virtual std::optional<platform::ecs::Entity> AreaScopeEntity(multiplayer::AreaId area) const = 0;
  // The area's members in join order; empty when the area does not exist.
  virtual std::span<const multiplayer::PlayerId> AreaMembers(multiplayer::AreaId area) const = 0;
  // Players of the whole server.
  virtual std::size_t ConnectedPlayerCount() const = 0;
  virtual bool IsConnected(multiplayer::PlayerId player) const = 0;
  // Sends the writer's bytes on channel 0 and wakes the transport; false when
  // the player has no peer.
  virtual bool SendTo(multiplayer::PlayerId player, const platform::io::ByteWriter& writer,
                      platform::transport::DeliveryMethod delivery) = 0;
  virtual platform::ecs::EntityStore& World() = 0;
};

}  // namespace talvor::server
