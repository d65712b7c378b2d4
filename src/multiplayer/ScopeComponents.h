#pragma once

#include <cstdint>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedFields.h"
#include "platform/ecs/Entity.h"

namespace multiplayer {

// Names the scope entity (an area's or a player's) an entity belongs to; an
// entity without it belongs to no scope. Indexed by the scope entity.
struct InScopeComponent {
  platform::ecs::Entity scope;
};

// On each player's scope entity. Networked component 0. Indexed by PlayerId.
struct PlayerScopeComponent : NetworkedFields<PlayerScopeComponent> {
  multiplayer::PlayerId playerId;

  NETWORKED_FIELDS(PlayerScopeComponent, (PlayerId, playerId));
};

// On each area's scope entity. Networked component 1. Indexed by AreaId.
// MasterClient is the area's master client, 0 (the server) when none.
struct AreaScopeComponent : NetworkedFields<AreaScopeComponent> {
  multiplayer::AreaId areaId;
  multiplayer::PlayerId masterClient;

  NETWORKED_FIELDS(AreaScopeComponent, (AreaId, areaId), (MasterClient, masterClient));
};

}  // namespace multiplayer
