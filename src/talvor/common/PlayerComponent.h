#pragma once

#include <cstdint>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedFields.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/FieldKinds.h"

namespace talvor {

// Name and team of a connected player, on its scope entity.
struct PlayerComponent : multiplayer::NetworkedFields<PlayerComponent> {
  NullableString nickname;
  std::int32_t teamId = 0;

  NETWORKED_FIELDS(PlayerComponent, (Nickname, nickname), (TeamId, teamId));
};
}  // namespace talvor
