#include "talvor/common/TalvorRegistrations.h"

#include "multiplayer/ScopeComponents.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/MonsterComponents.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/PlayerComponent.h"
#include "talvor/common/PvpStateComponent.h"

namespace talvor {

using platform::transport::DeliveryMethod;

void TalvorNetworkedComponentRegistration::Register(
    multiplayer::NetworkedComponentRegistry& registry) {
  registry.RegisterComponent<TamerComponent>(DeliveryMethod::ReliableOrdered, {});
  registry.RegisterComponent<AnimationComponent>({});
  registry.RegisterComponent<HpComponent>(DeliveryMethod::ReliableOrdered, {});
  registry.RegisterComponent<MonsterAnimationComponent>({});
  registry.RegisterComponent<NicknameComponent>(DeliveryMethod::ReliableOrdered, {});
  registry.RegisterComponent<TeamComponent>(DeliveryMethod::ReliableOrdered, {});
  registry.RegisterComponent<TransformComponent>({});
  registry.RegisterComponent<MainCharacterComponent>({});
  registry.RegisterComponent<PvPComponent>(DeliveryMethod::ReliableOrdered, {});
  registry.RegisterComponent<RoomComponent>(DeliveryMethod::ReliableOrdered, {});
  registry.RegisterComponent<MovieComponent>(DeliveryMethod::ReliableOrdered, {});
  registry.RegisterComponent<PlayerComponent>(DeliveryMethod::ReliableOrdered, {});
  registry.RegisterComponent<PvpStateComponent>(DeliveryMethod::ReliableOrdered, {});
}

RoomComponent TalvorAreaRegistration::DefaultRoom() {
  // Through the setters, so the change test decides the dirty bits.
  RoomComponent room;
  room.ConsumablesAllowed_SetFromGame(true);
  room.ImmobilizeAllowed_SetFromGame(true);
  room.GourdAllowed_SetFromGame(true);
  room.PhantomRushAllowed_SetFromGame(true);
  room.CheatsAllowed_SetFromGame(false);
  room.AntiStallEnabled_SetFromGame(true);
  room.ChatEnabled_SetFromGame(true);
  room.EnemiesNgPlusLevel_SetFromGame(0);
  room.LevelId_SetFromGame(0);
  room.TournamentRounds_SetFromGame(3);
  return room;
}

void TalvorAreaRegistration::Register(multiplayer::AreaComponentRegistry& registry) {
  registry.RegisterComponent<RoomComponent>(DefaultRoom());
  registry.RegisterComponent<MovieComponent>({});
}

void TalvorPlayerRegistration::Register(multiplayer::PlayerComponentRegistry& registry) {
  registry.RegisterComponent<PlayerComponent>({});
}

void TalvorAOTRegistration::Register(multiplayer::AOTComponentRegistry& registry) {
  registry.RegisterComponent<AnimationComponent>();
  registry.RegisterComponent<multiplayer::AreaScopeComponent>();
  registry.RegisterComponent<HpComponent>();
  registry.RegisterComponent<MainCharacterComponent>();
  registry.RegisterComponent<MonsterAnimationComponent>();
  registry.RegisterComponent<MovieComponent>();
  registry.RegisterComponent<NicknameComponent>();
  registry.RegisterComponent<PlayerComponent>();
  registry.RegisterComponent<PvPComponent>();
  registry.RegisterComponent<PvpStateComponent>();
  registry.RegisterComponent<RoomComponent>();
  registry.RegisterComponent<TamerComponent>();
  registry.RegisterComponent<TeamComponent>();
  registry.RegisterComponent<TransformComponent>();
  aot_.IndexedComponent<MainCharacterComponent>(
      +[](const MainCharacterComponent& c) { return c.playerId; });
}

}  // namespace talvor
