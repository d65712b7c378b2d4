/*
 * Checks that the game's registrations, joined with the built-in ones, give the expected component
 * ids, delivery methods, schema entries and archetypes. The first tests fill a registry directly
 * from lists of registrations. The later ones build a TalvorWorld, which chains the registries
 * into a schema, an entity store and an entity manager, then create entities by archetype and
 * inspect their components in the store. Registration order matters, since ids and names are
 * compared by position.
 */
#include <gtest/gtest.h>

#include <vector>

#include "multiplayer/AOTComponentRegistry.h"
#include "multiplayer/DefaultArchetypes.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/NetworkedComponentRegistry.h"
#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/PlayerIdProvider.h"
#include "multiplayer/ScopeComponentRegistries.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Store.h"
#include "multiplayer/Tags.h"
#include "platform/ecs/EntityStore.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/MonsterComponents.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/PlayerComponent.h"
#include "talvor/common/PvpStateComponent.h"
#include "talvor/common/ServerTalvorArchetypeRegistration.h"
#include "talvor/common/TalvorComponents.h"
#include "talvor/common/TalvorRegistrations.h"

namespace talvor {
namespace {

using namespace multiplayer;
using platform::transport::DeliveryMethod;

// A complete set of registries, store and manager for one test. Members are initialised in the
// order they are declared, whatever the constructor's list says, and later ones take references or
// pointers to earlier ones, so reordering them would use objects before they exist. The lists hold
// addresses of this object's own members, so a copy would still point into the original.
struct TalvorWorld {
  TalvorWorld()
      : registrar(schemaBuilder, aotRegistry),
        wrapped(registrar.Schema()),
        store(wrapped, archetypeList),
        manager(store, local, platform::logging::Logger("RelayServer")) {}

  platform::ecs::SchemaBuilder schemaBuilder;
  DefaultAOTRegistration defaultAot;
  // Takes the same builder as the registrar below, so both contribute to one schema.
  TalvorAOTRegistration gameAot{schemaBuilder};
  std::vector<IAOTComponentRegistration*> aotList{&defaultAot, &gameAot};
  AOTComponentRegistry aotRegistry{aotList};
  AutoAOTRegistrar registrar;
  // Opened on the registrar's finished schema, so the component registrations must come before it.
  platform::ecs::EntityStore wrapped;

  TalvorAreaRegistration gameArea;
  std::vector<IAreaComponentRegistration*> areaList{&gameArea};
  AreaComponentRegistry areaRegistry{areaList};
  TalvorPlayerRegistration gamePlayer;
  std::vector<IPlayerComponentRegistration*> playerList{&gamePlayer};
  PlayerComponentRegistry playerRegistry{playerList};

  // Built from the scope registries above, which is how the game's room, movie and player
  // components reach the scope entities.
  DefaultAreaArchetypeRegistration areaArchetype{areaRegistry};
  DefaultPlayerArchetypeRegistration playerArchetype{playerRegistry};
  ServerTalvorArchetypeRegistration game;
  // Lists the two scope archetypes ahead of the game's own, for which ArchetypesTwoToFour expects
  // the ids 2 to 4.
  std::vector<IArchetypeRegistration*> archetypeList{&areaArchetype, &playerArchetype, &game};
  Store store;
  ServerPlayerIdProvider local;
  // Comes last because it works on the store and the local id provider.
  NetworkedEntityManager manager;
};

// These ids travel in snapshots and deltas, so both ends must agree on them. The table fixes an id
// for each type; a component inserted in the middle would shift those behind it and fail here.
TEST(TalvorRegistrationTest, NetworkedComponentIdsAndDeliveryMethods) {
  DefaultNetworkedComponentRegistration builtIn;
  TalvorNetworkedComponentRegistration game;
  std::vector<INetworkedComponentRegistration*> list{&builtIn, &game};
  NetworkedComponentRegistry registry(list);
  // Two built-in scope components and thirteen from the game.
  EXPECT_EQ(registry.Count(), 15u);
  const auto R = DeliveryMethod::ReliableOrdered;
  const auto U = DeliveryMethod::Unreliable;
  // The registry is queried by type, which a loop cannot vary, so each row makes its own lookups
  // and keeps the answers beside the expected values.
  struct Row {
    NetworkedComponentId id;
    DeliveryMethod method;
    int expectedId;
    DeliveryMethod expectedMethod;
  } rows[] = {
      {registry.GetNetworkedComponentId<PlayerScopeComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<PlayerScopeComponent>(), 0, R},
      {registry.GetNetworkedComponentId<AreaScopeComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<AreaScopeComponent>(), 1, R},
      {registry.GetNetworkedComponentId<TamerComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<TamerComponent>(), 2, R},
      {registry.GetNetworkedComponentId<AnimationComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<AnimationComponent>(), 3, U},
      {registry.GetNetworkedComponentId<HpComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<HpComponent>(), 4, R},
      {registry.GetNetworkedComponentId<MonsterAnimationComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<MonsterAnimationComponent>(), 5, U},
      {registry.GetNetworkedComponentId<NicknameComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<NicknameComponent>(), 6, R},
      {registry.GetNetworkedComponentId<TeamComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<TeamComponent>(), 7, R},
      {registry.GetNetworkedComponentId<TransformComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<TransformComponent>(), 8, U},
      {registry.GetNetworkedComponentId<MainCharacterComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<MainCharacterComponent>(), 9, U},
      {registry.GetNetworkedComponentId<PvPComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<PvPComponent>(), 10, R},
      {registry.GetNetworkedComponentId<RoomComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<RoomComponent>(), 11, R},
      {registry.GetNetworkedComponentId<MovieComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<MovieComponent>(), 12, R},
      {registry.GetNetworkedComponentId<PlayerComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<PlayerComponent>(), 13, R},
      {registry.GetNetworkedComponentId<PvpStateComponent>(),
       registry.GetNetworkedComponentDeliveryMethod<PvpStateComponent>(), 14, R},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.id.Value(), row.expectedId);
    // Prints the expected id, as the row holds no type name to show on failure.
    EXPECT_EQ(row.method, row.expectedMethod) << row.expectedId;
  }
  // A second registration of the same types is an error of the registry.
  std::vector<INetworkedComponentRegistration*> twice{&builtIn, &game, &game};
  // The check runs in the constructor, so a registry with duplicates is not created at all.
  EXPECT_THROW(NetworkedComponentRegistry{twice}, std::invalid_argument);
}

TEST(TalvorRegistrationTest, OneListFillsTheSchemaRegistryInNameOrder) {
  // The game's own components, without the scope component that its registration also names.
  static_assert(TalvorComponents::kSize == 13);
  platform::ecs::SchemaBuilder schemaBuilder;
  DefaultAOTRegistration builtIn;
  TalvorAOTRegistration game{schemaBuilder};
  std::vector<IAOTComponentRegistration*> list{&builtIn, &game};
  AOTComponentRegistry registry{list};
  std::vector<std::string> names;
  // Keeps the registry's order and duplicates: three built-in entries come first, then the game's
  // fourteen in name order. Case counts in that order, which puts PvPComponent before
  // PvpStateComponent.
  for (const auto& entry : registry.Replays()) names.push_back(entry.name);
  // Seventeen entries of sixteen types: AreaScopeComponent is named by both.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "MetadataComponent", "AreaScopeComponent", "PlayerScopeComponent",
                       "AnimationComponent", "AreaScopeComponent", "HpComponent",
                       "MainCharacterComponent", "MonsterAnimationComponent", "MovieComponent",
                       "NicknameComponent", "PlayerComponent", "PvPComponent", "PvpStateComponent",
                       "RoomComponent", "TamerComponent", "TeamComponent", "TransformComponent"}));
}

TEST(TalvorRegistrationTest, DefaultRoomCarriesMask0x33E) {
  const RoomComponent room = TalvorAreaRegistration::DefaultRoom();
  // 0x33E has bits 1 to 5, 8 and 9 set. They belong to the seven fields with a value other than
  // zero: the four allowed flags, the tournament rounds, chat and anti-stall.
  EXPECT_EQ(room.dirtyMask, 0x33E);
  // The defaults count as game writes, so no field appears to be set through the API.
  EXPECT_EQ(room.apiMask, 0);
  EXPECT_TRUE(room.gourdAllowed && room.consumablesAllowed && room.immobilizeAllowed &&
              room.phantomRushAllowed && room.antiStallEnabled && room.chatEnabled);
  // Cheats, level and enemy level stay at zero, which is why bits 0, 6 and 7 of the mask are
  // clear.
  EXPECT_FALSE(room.cheatsAllowed);
  EXPECT_EQ(room.tournamentRounds, 3);
  EXPECT_EQ(room.levelId, 0);
  EXPECT_EQ(room.enemiesNgPlusLevel, 0);
}

TEST(TalvorRegistrationTest, AreaAndPlayerScopeEntitiesCarryGameComponents) {
  TalvorWorld world;
  auto area = world.manager.CreateNetworkedEntity(world.areaArchetype.ArchetypeId()).entity;
  // Compared as a whole, so the new area must hold the same default room that the registration
  // offers.
  EXPECT_EQ(world.wrapped.Read<RoomComponent>(area), TalvorAreaRegistration::DefaultRoom());
  EXPECT_EQ(world.wrapped.Read<MovieComponent>(area), MovieComponent{});
  auto player = world.manager.CreateNetworkedEntity(world.playerArchetype.ArchetypeId()).entity;
  EXPECT_TRUE(world.wrapped.Has<PlayerComponent>(player));
}

TEST(TalvorRegistrationTest, ArchetypesTwoToFour) {
  TalvorWorld world;
  EXPECT_EQ(world.game.MonsterArchetype().Value(), 2);
  EXPECT_EQ(world.game.MainCharacterArchetype().Value(), 3);
  EXPECT_EQ(world.game.PvpStateArchetype().Value(), 4);

  auto hero = world.manager.CreateNetworkedEntity(world.game.MainCharacterArchetype()).entity;
  auto& w = world.wrapped;
  EXPECT_TRUE(w.Has<MetadataComponent>(hero));
  // The archetype must install the MakeDefault values instead of a value-initialised component.
  EXPECT_EQ(w.Read<MainCharacterComponent>(hero), MainCharacterComponent::MakeDefault());
  // A plain HpComponent has a multiplier of 0, as its snapshot bytes show, so 1 has to come from
  // the archetype.
  EXPECT_EQ(w.Read<HpComponent>(hero).hpMultiplier, 1.0f);
  EXPECT_TRUE(w.Has<TransformComponent>(hero));
  EXPECT_TRUE(w.Has<TeamComponent>(hero));
  EXPECT_TRUE(w.Has<PvPComponent>(hero));
  // Set on the hero and absent from the monster below, so ownership transfer is ruled out for main
  // characters but not for monsters.
  EXPECT_TRUE(w.Has<DisallowOwnershipTransferTag>(hero));
  EXPECT_FALSE(w.Has<TamerComponent>(hero));

  auto monster = world.manager.CreateNetworkedEntity(world.game.MonsterArchetype()).entity;
  // Starts as empty text, not null, unlike a plain TamerComponent.
  EXPECT_EQ(w.Read<TamerComponent>(monster).holdingPlayersEncoded, std::optional<std::string>(""));
  EXPECT_EQ(w.Read<HpComponent>(monster).hpMultiplier, 1.0f);
  for (bool has : {w.Has<AnimationComponent>(monster), w.Has<MonsterAnimationComponent>(monster),
                   w.Has<NicknameComponent>(monster), w.Has<TeamComponent>(monster),
                   w.Has<TransformComponent>(monster)}) {
    EXPECT_TRUE(has);
  }
  EXPECT_FALSE(w.Has<DisallowOwnershipTransferTag>(monster));

  auto pvp = world.manager.CreateNetworkedEntity(world.game.PvpStateArchetype()).entity;
  EXPECT_TRUE(w.Has<PvpStateComponent>(pvp));
}

TEST(TalvorRegistrationTest, MainCharacterIsIndexedByPlayerId) {
  TalvorWorld world;
  auto hero = world.manager.CreateNetworkedEntity(world.game.MainCharacterArchetype()).entity;
  // The player id is set after the entity was created, so the index must follow a later change of
  // its key and not just the value at creation.
  world.wrapped.Get<MainCharacterComponent>(hero).PlayerId_SetFromGame(PlayerId(6));
  auto found = world.wrapped.Lookup<MainCharacterComponent>(PlayerId(6));
  // An assertion that stops the test, because the next line reads the first element and must not
  // run on an empty result.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].entity, hero);
}

}  // namespace
}  // namespace talvor
