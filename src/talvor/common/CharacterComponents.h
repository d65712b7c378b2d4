#pragma once

#include <cstdint>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/GameComponentBase.h"

namespace talvor {

// Walking pace of a character; one byte in memory, four on the wire.
enum class MoveSpeedLevel : std::uint8_t { Walk = 0, Run = 1, Sprint = 2 };

enum class SpectatorReason : std::int32_t { Observer = 0, Death = 1 };

// A player's character. Indexed by PlayerId.
struct MainCharacterComponent : GameComponentBase<MainCharacterComponent, 22> {
  enum FieldIndex : int {
    kPlayerId = 0,
    kVelocity = 1,
    kMoveAcceleration = 2,
    kMoveSpeedLevel = 3,
    kMoveSpeedState = 4,
    kRebirthPointId = 5,
    kWaitingSequenceId = 6,
    kIsTransformed = 7,
    kCharacterNickname = 8,
    kBeguilingChantEligible = 9,
    kInJump = 10,
    kIsFlying = 11,
    kIsFalling = 12,
    kIsLandingMove = 13,
    kTurnInplaceTargetRotation = 14,
    kIsStandRotate = 15,
    kTurnInplaceRemainAngle = 16,
    kIsAttacking = 17,
    kOrientRotationToMovement = 18,
    kShouldWaitRotateFinished = 19,
    kAttributes = 20,
    kEquipment = 21,
  };

  multiplayer::PlayerId playerId;
  multiplayer::Vector3 velocity;
  multiplayer::Vector3 moveAcceleration;
  talvor::MoveSpeedLevel moveSpeedLevel = talvor::MoveSpeedLevel{};
  talvor::MoveSpeedLevel moveSpeedState = talvor::MoveSpeedLevel{};
  std::int32_t rebirthPointId = 0;
  std::int32_t waitingSequenceId = 0;
  bool isTransformed = false;
  NullableString characterNickname;
  bool beguilingChantEligible = false;
  bool inJump = false;
  bool isFlying = false;
  bool isFalling = false;
  bool isLandingMove = false;
  multiplayer::Vector3 turnInplaceTargetRotation;
  bool isStandRotate = false;
  float turnInplaceRemainAngle = 0;
  bool isAttacking = false;
  bool orientRotationToMovement = false;
  bool shouldWaitRotateFinished = false;
  AttributesState attributes;
  EquipmentState equipment;

  TALVOR_FIELD_SETTERS(PlayerId, multiplayer::PlayerId);
  TALVOR_FIELD_SETTERS(Velocity, multiplayer::Vector3);
  TALVOR_FIELD_SETTERS(MoveAcceleration, multiplayer::Vector3);
  TALVOR_FIELD_SETTERS(MoveSpeedLevel, talvor::MoveSpeedLevel);
  TALVOR_FIELD_SETTERS(MoveSpeedState, talvor::MoveSpeedLevel);
  TALVOR_FIELD_SETTERS(RebirthPointId, std::int32_t);
  TALVOR_FIELD_SETTERS(WaitingSequenceId, std::int32_t);
  TALVOR_FIELD_SETTERS(IsTransformed, bool);
  TALVOR_FIELD_SETTERS(CharacterNickname, NullableString);
  TALVOR_FIELD_SETTERS(BeguilingChantEligible, bool);
  TALVOR_FIELD_SETTERS(InJump, bool);
  TALVOR_FIELD_SETTERS(IsFlying, bool);
  TALVOR_FIELD_SETTERS(IsFalling, bool);
  TALVOR_FIELD_SETTERS(IsLandingMove, bool);
  TALVOR_FIELD_SETTERS(TurnInplaceTargetRotation, multiplayer::Vector3);
  TALVOR_FIELD_SETTERS(IsStandRotate, bool);
  TALVOR_FIELD_SETTERS(TurnInplaceRemainAngle, float);
  TALVOR_FIELD_SETTERS(IsAttacking, bool);
  TALVOR_FIELD_SETTERS(OrientRotationToMovement, bool);
  TALVOR_FIELD_SETTERS(ShouldWaitRotateFinished, bool);
  TALVOR_FIELD_SETTERS(Attributes, AttributesState);
  TALVOR_FIELD_SETTERS(Equipment, EquipmentState);

  // The value a new character starts from (a zero-valued component, as the
  // snapshot reader uses, differs: no pace and a null nickname).
  static MainCharacterComponent MakeDefault();

  using Layout = FieldList<
      FieldDef<&MainCharacterComponent::playerId, fields::PlayerIdKind>,
      FieldDef<&MainCharacterComponent::velocity, fields::Vector3Kind>,
      FieldDef<&MainCharacterComponent::moveAcceleration, fields::Vector3Kind>,
      FieldDef<&MainCharacterComponent::moveSpeedLevel, fields::EnumKind<talvor::MoveSpeedLevel>>,
      FieldDef<&MainCharacterComponent::moveSpeedState, fields::EnumKind<talvor::MoveSpeedLevel>>,
      FieldDef<&MainCharacterComponent::rebirthPointId, fields::I32Kind>,
      FieldDef<&MainCharacterComponent::waitingSequenceId, fields::I32Kind>,
      FieldDef<&MainCharacterComponent::isTransformed, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::characterNickname, fields::StringKind>,
      FieldDef<&MainCharacterComponent::beguilingChantEligible, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::inJump, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::isFlying, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::isFalling, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::isLandingMove, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::turnInplaceTargetRotation, fields::Vector3Kind>,
      FieldDef<&MainCharacterComponent::isStandRotate, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::turnInplaceRemainAngle, fields::F32Kind>,
      FieldDef<&MainCharacterComponent::isAttacking, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::orientRotationToMovement, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::shouldWaitRotateFinished, fields::BoolKind>,
      FieldDef<&MainCharacterComponent::attributes, fields::AttributesKind>,
      FieldDef<&MainCharacterComponent::equipment, fields::EquipmentKind>>;

  friend bool operator==(const MainCharacterComponent&, const MainCharacterComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<MainCharacterComponent>);

// Health of a character or monster.
struct HpComponent : GameComponentBase<HpComponent, 4> {
  enum FieldIndex : int {
    kHp = 0,
    kHpMaxBase = 1,
    kIsDead = 2,
    kHpMultiplier = 3,
  };

  float hp = 0;
  float hpMaxBase = 0;
  bool isDead = false;
  float hpMultiplier = 0;

  TALVOR_FIELD_SETTERS(Hp, float);
  TALVOR_FIELD_SETTERS(HpMaxBase, float);
  TALVOR_FIELD_SETTERS(IsDead, bool);
  TALVOR_FIELD_SETTERS(HpMultiplier, float);

  using Layout = FieldList<FieldDef<&HpComponent::hp, fields::F32Kind>,
                           FieldDef<&HpComponent::hpMaxBase, fields::F32Kind>,
                           FieldDef<&HpComponent::isDead, fields::BoolKind>,
                           FieldDef<&HpComponent::hpMultiplier, fields::F32Kind>>;

  friend bool operator==(const HpComponent&, const HpComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<HpComponent>);

// Position and rotation of a character or monster.
struct TransformComponent : GameComponentBase<TransformComponent, 2> {
  enum FieldIndex : int {
    kPosition = 0,
    kRotation = 1,
  };

  multiplayer::Vector3 position;
  multiplayer::Vector3 rotation;

  TALVOR_FIELD_SETTERS(Position, multiplayer::Vector3);
  TALVOR_FIELD_SETTERS(Rotation, multiplayer::Vector3);

  using Layout = FieldList<FieldDef<&TransformComponent::position, fields::Vector3Kind>,
                           FieldDef<&TransformComponent::rotation, fields::Vector3Kind>>;

  friend bool operator==(const TransformComponent&, const TransformComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<TransformComponent>);

// The team a character or monster fights for.
struct TeamComponent : GameComponentBase<TeamComponent, 1> {
  enum FieldIndex : int {
    kTeamId = 0,
  };

  std::int32_t teamId = 0;

  TALVOR_FIELD_SETTERS(TeamId, std::int32_t);

  using Layout = FieldList<FieldDef<&TeamComponent::teamId, fields::I32Kind>>;

  friend bool operator==(const TeamComponent&, const TeamComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<TeamComponent>);

// A main character's part in a PvP match.
struct PvPComponent : GameComponentBase<PvPComponent, 3> {
  enum FieldIndex : int {
    kSpectatorReason = 0,
    kIsReadyForPvP = 1,
    kIsSpectator = 2,
  };

  talvor::SpectatorReason spectatorReason = talvor::SpectatorReason{};
  bool isReadyForPvP = false;
  bool isSpectator = false;

  TALVOR_FIELD_SETTERS(SpectatorReason, talvor::SpectatorReason);
  TALVOR_FIELD_SETTERS(IsReadyForPvP, bool);
  TALVOR_FIELD_SETTERS(IsSpectator, bool);

  using Layout =
      FieldList<FieldDef<&PvPComponent::spectatorReason, fields::EnumKind<talvor::SpectatorReason>>,
                FieldDef<&PvPComponent::isReadyForPvP, fields::BoolKind>,
                FieldDef<&PvPComponent::isSpectator, fields::BoolKind>>;

  friend bool operator==(const PvPComponent&, const PvPComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<PvPComponent>);
}  // namespace talvor
