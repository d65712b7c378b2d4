#pragma once

#include <cstdint>
#include <utility>

#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedFields.h"
#include "multiplayer/Vector3.h"
#include "talvor/common/FieldKinds.h"

namespace talvor {

// Walking pace of a character; one byte in memory, four on the wire.
enum class MoveSpeedLevel : std::uint8_t { Walk = 0, Run = 1, Sprint = 2 };

enum class SpectatorReason : std::int32_t { Observer = 0, Death = 1 };

// A player's character. Indexed by PlayerId.
struct MainCharacterComponent : multiplayer::NetworkedFields<MainCharacterComponent> {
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

  NETWORKED_FIELDS(MainCharacterComponent, (PlayerId, playerId), (Velocity, velocity),
                   (MoveAcceleration, moveAcceleration), (MoveSpeedLevel, moveSpeedLevel),
                   (MoveSpeedState, moveSpeedState), (RebirthPointId, rebirthPointId),
                   (WaitingSequenceId, waitingSequenceId), (IsTransformed, isTransformed),
                   (CharacterNickname, characterNickname),
                   (BeguilingChantEligible, beguilingChantEligible), (InJump, inJump),
                   (IsFlying, isFlying), (IsFalling, isFalling), (IsLandingMove, isLandingMove),
                   (TurnInplaceTargetRotation, turnInplaceTargetRotation),
                   (IsStandRotate, isStandRotate), (TurnInplaceRemainAngle, turnInplaceRemainAngle),
                   (IsAttacking, isAttacking), (OrientRotationToMovement, orientRotationToMovement),
                   (ShouldWaitRotateFinished, shouldWaitRotateFinished), (Attributes, attributes),
                   (Equipment, equipment));

  // The value a new character starts from (a zero-valued component, as the
  // snapshot reader uses, differs: no pace and a null nickname).
  static MainCharacterComponent MakeDefault();
};

// Health of a character or monster.
struct HpComponent : multiplayer::NetworkedFields<HpComponent> {
  float hp = 0;
  float hpMaxBase = 0;
  bool isDead = false;
  float hpMultiplier = 0;

  NETWORKED_FIELDS(HpComponent, (Hp, hp), (HpMaxBase, hpMaxBase), (IsDead, isDead),
                   (HpMultiplier, hpMultiplier));
};

// Position and rotation of a character or monster.
struct TransformComponent : multiplayer::NetworkedFields<TransformComponent> {
  multiplayer::Vector3 position;
  multiplayer::Vector3 rotation;

  NETWORKED_FIELDS(TransformComponent, (Position, position), (Rotation, rotation));
};

// The team a character or monster fights for.
struct TeamComponent : multiplayer::NetworkedFields<TeamComponent> {
  std::int32_t teamId = 0;

  NETWORKED_FIELDS(TeamComponent, (TeamId, teamId));
};

// A main character's part in a PvP match.
struct PvPComponent : multiplayer::NetworkedFields<PvPComponent> {
  talvor::SpectatorReason spectatorReason = talvor::SpectatorReason{};
  bool isReadyForPvP = false;
  bool isSpectator = false;

  NETWORKED_FIELDS(PvPComponent, (SpectatorReason, spectatorReason), (IsReadyForPvP, isReadyForPvP),
                   (IsSpectator, isSpectator));
};
}  // namespace talvor
