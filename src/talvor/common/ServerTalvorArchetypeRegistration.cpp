/*
 * Defines which components a new monster, main character or PvP state entity starts with. Register
 * hands the three builder functions to the store and keeps the archetype ids it returns, which the
 * class's getters then expose.
 */
#include "talvor/common/ServerTalvorArchetypeRegistration.h"

#include "multiplayer/Tags.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/MonsterComponents.h"
#include "talvor/common/PvpStateComponent.h"

namespace talvor {

namespace {
// Goes through the setter rather than assigning the field, so the write passes the component's
// change tracking.
HpComponent FullHealthMultiplier() {
  HpComponent hp;
  hp.HpMultiplier_SetFromGame(1.0f);
  return hp;
}
}  // namespace

void TalvorComponentUtils::SetupServerMonsterArchetype(multiplayer::EntityBuilder& builder) {
  TamerComponent tamer;
  tamer.SetHoldingPlayers({});
  builder.Batch.Add(tamer);
  builder.Batch.Add(AnimationComponent{});
  builder.Batch.Add(FullHealthMultiplier());
  builder.Batch.Add(MonsterAnimationComponent{});
  builder.Batch.Add(NicknameComponent{});
  builder.Batch.Add(TeamComponent{});
  builder.Batch.Add(TransformComponent{});
}

void TalvorComponentUtils::SetupServerMainCharacterArchetype(multiplayer::EntityBuilder& builder) {
  builder.Batch.Add(MainCharacterComponent::MakeDefault());
  builder.Batch.Add(FullHealthMultiplier());
  builder.Batch.Add(TransformComponent{});
  builder.Batch.Add(TeamComponent{});
  builder.Batch.Add(PvPComponent{});
  // Of the three archetypes only this one carries the tag, so a main character's ownership stays
  // where it is.
  builder.Batch.AddTag<multiplayer::DisallowOwnershipTransferTag>();
}

void TalvorComponentUtils::SetupServerPvpStateArchetype(multiplayer::EntityBuilder& builder) {
  builder.Batch.Add(PvpStateComponent{});
}

void ServerTalvorArchetypeRegistration::Register(multiplayer::Store& store) {
  // Clients name archetypes by number, so the order of these three calls is part of the protocol:
  // monster must come first to get 2, with the world's two archetypes registered earlier.
  monster_ = store.RegisterArchetype(&TalvorComponentUtils::SetupServerMonsterArchetype);
  mainCharacter_ =
      store.RegisterArchetype(&TalvorComponentUtils::SetupServerMainCharacterArchetype);
  pvpState_ = store.RegisterArchetype(&TalvorComponentUtils::SetupServerPvpStateArchetype);
}

}  // namespace talvor
