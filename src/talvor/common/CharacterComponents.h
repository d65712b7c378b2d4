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

  void PlayerId_SetFromGame(multiplayer::PlayerId value) {
    SetFromGame<kPlayerId>(std::move(value));
  }
  void PlayerId_SetFromApi(multiplayer::PlayerId value) { SetFromApi<kPlayerId>(std::move(value)); }
  void Velocity_SetFromGame(multiplayer::Vector3 value) {
    SetFromGame<kVelocity>(std::move(value));
  }
  void Velocity_SetFromApi(multiplayer::Vector3 value) { SetFromApi<kVelocity>(std::move(value)); }
  void MoveAcceleration_SetFromGame(multiplayer::Vector3 value) {
    SetFromGame<kMoveAcceleration>(std::move(value));
  }
  void MoveAcceleration_SetFromApi(multiplayer::Vector3 value) {
    SetFromApi<kMoveAcceleration>(std::move(value));
  }
  void MoveSpeedLevel_SetFromGame(talvor::MoveSpeedLevel value) {
    SetFromGame<kMoveSpeedLevel>(std::move(value));
  }
  void MoveSpeedLevel_SetFromApi(talvor::MoveSpeedLevel value) {
    SetFromApi<kMoveSpeedLevel>(std::move(value));
  }
  void MoveSpeedState_SetFromGame(talvor::MoveSpeedLevel value) {
    SetFromGame<kMoveSpeedState>(std::move(value));
  }
  void MoveSpeedState_SetFromApi(talvor::MoveSpeedLevel value) {
    SetFromApi<kMoveSpeedState>(std::move(value));
  }
  void RebirthPointId_SetFromGame(std::int32_t value) {
    SetFromGame<kRebirthPointId>(std::move(value));
  }
  void RebirthPointId_SetFromApi(std::int32_t value) {
    SetFromApi<kRebirthPointId>(std::move(value));
  }
  void WaitingSequenceId_SetFromGame(std::int32_t value) {
    SetFromGame<kWaitingSequenceId>(std::move(value));
  }
  void WaitingSequenceId_SetFromApi(std::int32_t value) {
    SetFromApi<kWaitingSequenceId>(std::move(value));
  }
  void IsTransformed_SetFromGame(bool value) { SetFromGame<kIsTransformed>(std::move(value)); }
  void IsTransformed_SetFromApi(bool value) { SetFromApi<kIsTransformed>(std::move(value)); }
  void CharacterNickname_SetFromGame(NullableString value) {
    SetFromGame<kCharacterNickname>(std::move(value));
  }
  void CharacterNickname_SetFromApi(NullableString value) {
    SetFromApi<kCharacterNickname>(std::move(value));
  }
  void BeguilingChantEligible_SetFromGame(bool value) {
    SetFromGame<kBeguilingChantEligible>(std::move(value));
  }
  void BeguilingChantEligible_SetFromApi(bool value) {
    SetFromApi<kBeguilingChantEligible>(std::move(value));
  }
  void InJump_SetFromGame(bool value) { SetFromGame<kInJump>(std::move(value)); }
  void InJump_SetFromApi(bool value) { SetFromApi<kInJump>(std::move(value)); }
  void IsFlying_SetFromGame(bool value) { SetFromGame<kIsFlying>(std::move(value)); }
  void IsFlying_SetFromApi(bool value) { SetFromApi<kIsFlying>(std::move(value)); }
  void IsFalling_SetFromGame(bool value) { SetFromGame<kIsFalling>(std::move(value)); }
  void IsFalling_SetFromApi(bool value) { SetFromApi<kIsFalling>(std::move(value)); }
  void IsLandingMove_SetFromGame(bool value) { SetFromGame<kIsLandingMove>(std::move(value)); }
  void IsLandingMove_SetFromApi(bool value) { SetFromApi<kIsLandingMove>(std::move(value)); }
  void TurnInplaceTargetRotation_SetFromGame(multiplayer::Vector3 value) {
    SetFromGame<kTurnInplaceTargetRotation>(std::move(value));
  }
  void TurnInplaceTargetRotation_SetFromApi(multiplayer::Vector3 value) {
    SetFromApi<kTurnInplaceTargetRotation>(std::move(value));
  }
  void IsStandRotate_SetFromGame(bool value) { SetFromGame<kIsStandRotate>(std::move(value)); }
  void IsStandRotate_SetFromApi(bool value) { SetFromApi<kIsStandRotate>(std::move(value)); }
  void TurnInplaceRemainAngle_SetFromGame(float value) {
    SetFromGame<kTurnInplaceRemainAngle>(std::move(value));
  }
  void TurnInplaceRemainAngle_SetFromApi(float value) {
    SetFromApi<kTurnInplaceRemainAngle>(std::move(value));
  }
  void IsAttacking_SetFromGame(bool value) { SetFromGame<kIsAttacking>(std::move(value)); }
  void IsAttacking_SetFromApi(bool value) { SetFromApi<kIsAttacking>(std::move(value)); }
  void OrientRotationToMovement_SetFromGame(bool value) {
    SetFromGame<kOrientRotationToMovement>(std::move(value));
  }
  void OrientRotationToMovement_SetFromApi(bool value) {
    SetFromApi<kOrientRotationToMovement>(std::move(value));
  }
  void ShouldWaitRotateFinished_SetFromGame(bool value) {
    SetFromGame<kShouldWaitRotateFinished>(std::move(value));
  }
  void ShouldWaitRotateFinished_SetFromApi(bool value) {
    SetFromApi<kShouldWaitRotateFinished>(std::move(value));
  }
  void Attributes_SetFromGame(AttributesState value) { SetFromGame<kAttributes>(std::move(value)); }
  void Attributes_SetFromApi(AttributesState value) { SetFromApi<kAttributes>(std::move(value)); }
  void Equipment_SetFromGame(EquipmentState value) { SetFromGame<kEquipment>(std::move(value)); }
  void Equipment_SetFromApi(EquipmentState value) { SetFromApi<kEquipment>(std::move(value)); }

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

  void Hp_SetFromGame(float value) { SetFromGame<kHp>(std::move(value)); }
  void Hp_SetFromApi(float value) { SetFromApi<kHp>(std::move(value)); }
  void HpMaxBase_SetFromGame(float value) { SetFromGame<kHpMaxBase>(std::move(value)); }
  void HpMaxBase_SetFromApi(float value) { SetFromApi<kHpMaxBase>(std::move(value)); }
  void IsDead_SetFromGame(bool value) { SetFromGame<kIsDead>(std::move(value)); }
  void IsDead_SetFromApi(bool value) { SetFromApi<kIsDead>(std::move(value)); }
  void HpMultiplier_SetFromGame(float value) { SetFromGame<kHpMultiplier>(std::move(value)); }
  void HpMultiplier_SetFromApi(float value) { SetFromApi<kHpMultiplier>(std::move(value)); }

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

  void Position_SetFromGame(multiplayer::Vector3 value) {
    SetFromGame<kPosition>(std::move(value));
  }
  void Position_SetFromApi(multiplayer::Vector3 value) { SetFromApi<kPosition>(std::move(value)); }
  void Rotation_SetFromGame(multiplayer::Vector3 value) {
    SetFromGame<kRotation>(std::move(value));
  }
  void Rotation_SetFromApi(multiplayer::Vector3 value) { SetFromApi<kRotation>(std::move(value)); }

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

  void TeamId_SetFromGame(std::int32_t value) { SetFromGame<kTeamId>(std::move(value)); }
  void TeamId_SetFromApi(std::int32_t value) { SetFromApi<kTeamId>(std::move(value)); }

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

  void SpectatorReason_SetFromGame(talvor::SpectatorReason value) {
    SetFromGame<kSpectatorReason>(std::move(value));
  }
  void SpectatorReason_SetFromApi(talvor::SpectatorReason value) {
    SetFromApi<kSpectatorReason>(std::move(value));
  }
  void IsReadyForPvP_SetFromGame(bool value) { SetFromGame<kIsReadyForPvP>(std::move(value)); }
  void IsReadyForPvP_SetFromApi(bool value) { SetFromApi<kIsReadyForPvP>(std::move(value)); }
  void IsSpectator_SetFromGame(bool value) { SetFromGame<kIsSpectator>(std::move(value)); }
  void IsSpectator_SetFromApi(bool value) { SetFromApi<kIsSpectator>(std::move(value)); }

  using Layout =
      FieldList<FieldDef<&PvPComponent::spectatorReason, fields::EnumKind<talvor::SpectatorReason>>,
                FieldDef<&PvPComponent::isReadyForPvP, fields::BoolKind>,
                FieldDef<&PvPComponent::isSpectator, fields::BoolKind>>;

  friend bool operator==(const PvPComponent&, const PvPComponent&) = default;
};
static_assert(multiplayer::NetworkedComponent<PvPComponent>);
}  // namespace talvor
