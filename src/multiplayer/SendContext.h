#pragma once

#include <optional>

#include "multiplayer/Ids.h"
#include "platform/ecs/Entity.h"

namespace multiplayer {

// The scope of one replication pass: global (entities of no scope), an area
// with its scope entity, or a player with its scope entity. Consumers test
// Area first, then Player; neither means global.
struct SendContext {
  std::optional<AreaId> Area;
  std::optional<PlayerId> Player;
  std::optional<platform::ecs::Entity> ScopeEntity;

  static SendContext Global() { return {}; }
  static SendContext FromArea(AreaId area, platform::ecs::Entity scopeEntity) {
    return {area, std::nullopt, scopeEntity};
  }
  static SendContext FromPlayer(PlayerId player, platform::ecs::Entity scopeEntity) {
    return {std::nullopt, player, scopeEntity};
  }
  bool IsGlobal() const { return !Area && !Player; }
};

}  // namespace multiplayer
