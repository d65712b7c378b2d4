#pragma once

#include "platform/ecs/EntityStore.h"
#include "relay/replication/ServerState.h"
#include "talvor/server/ITalvorServerPort.h"

namespace talvor::server {

// The game's view of the relay: areas and players from the server state, sends
// through the relay server. Relay thread only, like the state it reads.
class RelayServerPort : public ITalvorServerPort {
 public:
  RelayServerPort(relay::ServerState& state, platform::ecs::EntityStore& world)
      : state_(state), world_(world) {}

  std::optional<platform::ecs::Entity> AreaScopeEntity(multiplayer::AreaId area) const override;
  std::span<const multiplayer::PlayerId> AreaMembers(multiplayer::AreaId area) const override;
  std::size_t ConnectedPlayerCount() const override;
  bool IsConnected(multiplayer::PlayerId player) const override;
  bool SendTo(multiplayer::PlayerId player, const platform::io::ByteWriter& writer,
              platform::transport::DeliveryMethod delivery) override;
  platform::ecs::EntityStore& World() override { return world_; }

 private:
  relay::ServerState& state_;
  platform::ecs::EntityStore& world_;
};

}  // namespace talvor::server
