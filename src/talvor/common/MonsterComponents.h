#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/GameComponentBase.h"

namespace talvor {

// A monster's movement animation; the speed fields are plain bytes here.
struct AnimationComponent : GameComponentBase<AnimationComponent, 5> {
  enum FieldIndex : int {
    kVelocity = 0,
    kMoveAcceleration = 1,
    kMoveSpeedLevel = 2,
    kMoveSpeedState = 3,
    kShouldWaitRotateFinished = 4,
  };

  multiplayer::Vector3 velocity;
  multiplayer::Vector3 moveAcceleration;
  std::uint8_t moveSpeedLevel = 0;
  std::uint8_t moveSpeedState = 0;
  bool shouldWaitRotateFinished = false;

  TALVOR_FIELD_SETTERS(Velocity, multiplayer::Vector3);
  TALVOR_FIELD_SETTERS(MoveAcceleration, multiplayer::Vector3);
  TALVOR_FIELD_SETTERS(MoveSpeedLevel, std::uint8_t);
  TALVOR_FIELD_SETTERS(MoveSpeedState, std::uint8_t);
  TALVOR_FIELD_SETTERS(ShouldWaitRotateFinished, bool);

  using Layout =
      FieldList<FieldDef<&AnimationComponent::velocity, fields::Vector3Kind>,
                FieldDef<&AnimationComponent::moveAcceleration, fields::Vector3Kind>,
                FieldDef<&AnimationComponent::moveSpeedLevel, fields::U8Kind>,
                FieldDef<&AnimationComponent::moveSpeedState, fields::U8Kind>,
                FieldDef<&AnimationComponent::shouldWaitRotateFinished, fields::BoolKind>>;

  friend bool operator==(const AnimationComponent&, const AnimationComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<AnimationComponent>);

// A monster's AI movement and animation rate.
struct MonsterAnimationComponent : GameComponentBase<MonsterAnimationComponent, 2> {
  enum FieldIndex : int {
    kMoveAiType = 0,
    kAnimationPlayRate = 1,
  };

  std::uint8_t moveAiType = 0;
  float animationPlayRate = 0;

  TALVOR_FIELD_SETTERS(MoveAiType, std::uint8_t);
  TALVOR_FIELD_SETTERS(AnimationPlayRate, float);

  using Layout =
      FieldList<FieldDef<&MonsterAnimationComponent::moveAiType, fields::U8Kind>,
                FieldDef<&MonsterAnimationComponent::animationPlayRate, fields::F32Kind>>;

  friend bool operator==(const MonsterAnimationComponent&,
                         const MonsterAnimationComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<MonsterAnimationComponent>);

// A tamed monster: who holds it and where its unit lives.
struct TamerComponent : GameComponentBase<TamerComponent, 4> {
  enum FieldIndex : int {
    kGuid = 0,
    kUnitPath = 1,
    kHoldingPlayersEncoded = 2,
    kHasFsmPaused = 3,
  };

  NullableString guid;
  NullableString unitPath;
  NullableString holdingPlayersEncoded;
  bool hasFsmPaused = false;

  TALVOR_FIELD_SETTERS(Guid, NullableString);
  TALVOR_FIELD_SETTERS(UnitPath, NullableString);
  TALVOR_FIELD_SETTERS(HoldingPlayersEncoded, NullableString);
  TALVOR_FIELD_SETTERS(HasFsmPaused, bool);

  // Stores the players as their decimal numbers joined with ";", in the
  // order given (none gives the empty text).
  void SetHoldingPlayers(std::span<const multiplayer::PlayerId> players);

  using Layout = FieldList<FieldDef<&TamerComponent::guid, fields::StringKind>,
                           FieldDef<&TamerComponent::unitPath, fields::StringKind>,
                           FieldDef<&TamerComponent::holdingPlayersEncoded, fields::StringKind>,
                           FieldDef<&TamerComponent::hasFsmPaused, fields::BoolKind>>;

  friend bool operator==(const TamerComponent&, const TamerComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<TamerComponent>);

// The name shown above a monster.
struct NicknameComponent : GameComponentBase<NicknameComponent, 1> {
  enum FieldIndex : int {
    kNickname = 0,
  };

  NullableString nickname;

  TALVOR_FIELD_SETTERS(Nickname, NullableString);

  using Layout = FieldList<FieldDef<&NicknameComponent::nickname, fields::StringKind>>;

  friend bool operator==(const NicknameComponent&, const NicknameComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<NicknameComponent>);
}  // namespace talvor
