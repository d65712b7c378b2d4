#pragma once

#include <cstdint>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/GameComponentBase.h"

namespace talvor {

// Name and team of a connected player, on its scope entity.
struct PlayerComponent : GameComponentBase<PlayerComponent, 2> {
  enum FieldIndex : int {
    kNickname = 0,
    kTeamId = 1,
  };

  NullableString nickname;
  std::int32_t teamId = 0;

  TALVOR_FIELD_SETTERS(Nickname, NullableString);
  TALVOR_FIELD_SETTERS(TeamId, std::int32_t);

  using Layout = FieldList<FieldDef<&PlayerComponent::nickname, fields::StringKind>,
                           FieldDef<&PlayerComponent::teamId, fields::I32Kind>>;

  friend bool operator==(const PlayerComponent&, const PlayerComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<PlayerComponent>);
}  // namespace talvor
