/*
 * Plugs the game's components into the multiplayer layer's registries: the networked types, the
 * components placed on each area and player, and the schema. TalvorComponents supplies the type
 * list for both the networked registry and the schema, so a component added there reaches both.
 */
#include "talvor/common/TalvorRegistrations.h"

#include "multiplayer/ScopeComponents.h"
#include "talvor/common/TalvorComponents.h"

namespace talvor {

void TalvorNetworkedComponentRegistration::Register(
    multiplayer::NetworkedComponentRegistry& registry) {
  TalvorComponents::RegisterNetworked(registry);
}

RoomComponent TalvorAreaRegistration::DefaultRoom() {
  // Through the setters, so the change test decides the dirty bits.
  RoomComponent room;
  room.ConsumablesAllowed_SetFromGame(true);
  room.ImmobilizeAllowed_SetFromGame(true);
  room.GourdAllowed_SetFromGame(true);
  room.PhantomRushAllowed_SetFromGame(true);
  // Writing a value the field already holds leaves its bit clear. CheatsAllowed,
  // EnemiesNgPlusLevel and LevelId therefore stay unmarked, while the other seven set bits 1 to 5,
  // 8 and 9, giving 0x33E.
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
  // The world's AreaScopeComponent is named again among the game's types; the
  // schema keeps it once.
  TalvorComponents::RegisterAOT<multiplayer::AreaScopeComponent>(registry);
  // The index goes to the schema builder held by this object, not to the registry argument. The
  // plus sign turns the lambda into a plain function pointer, so it can't capture.
  aot_.IndexedComponent<MainCharacterComponent>(
      +[](const MainCharacterComponent& c) { return c.playerId; });
}

}  // namespace talvor
