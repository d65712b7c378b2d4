#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedFields.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/FieldKinds.h"

namespace talvor {

// A monster's movement animation; the speed fields are plain bytes here.
struct AnimationComponent : multiplayer::NetworkedFields<AnimationComponent> {
  multiplayer::Vector3 velocity;
  multiplayer::Vector3 moveAcceleration;
  std::uint8_t moveSpeedLevel = 0;
  std::uint8_t moveSpeedState = 0;
  bool shouldWaitRotateFinished = false;

  NETWORKED_FIELDS(AnimationComponent, (Velocity, velocity), (MoveAcceleration, moveAcceleration),
                   (MoveSpeedLevel, moveSpeedLevel), (MoveSpeedState, moveSpeedState),
                   (ShouldWaitRotateFinished, shouldWaitRotateFinished));
};

// A monster's AI movement and animation rate.
struct MonsterAnimationComponent : multiplayer::NetworkedFields<MonsterAnimationComponent> {
  std::uint8_t moveAiType = 0;
  float animationPlayRate = 0;

  NETWORKED_FIELDS(MonsterAnimationComponent, (MoveAiType, moveAiType),
                   (AnimationPlayRate, animationPlayRate));
};

// A tamed monster: who holds it and where its unit lives.
struct TamerComponent : multiplayer::NetworkedFields<TamerComponent> {
  NullableString guid;
  NullableString unitPath;
  NullableString holdingPlayersEncoded;
  bool hasFsmPaused = false;

  NETWORKED_FIELDS(TamerComponent, (Guid, guid), (UnitPath, unitPath),
                   (HoldingPlayersEncoded, holdingPlayersEncoded), (HasFsmPaused, hasFsmPaused));

  // Stores the players as their decimal numbers joined with ";", in the
  // order given (none gives the empty text).
  void SetHoldingPlayers(std::span<const multiplayer::PlayerId> players);
};

// The name shown above a monster.
struct NicknameComponent : multiplayer::NetworkedFields<NicknameComponent> {
  NullableString nickname;

  NETWORKED_FIELDS(NicknameComponent, (Nickname, nickname));
};
}  // namespace talvor
