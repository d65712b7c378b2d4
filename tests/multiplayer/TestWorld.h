/*
 * Assembles a complete networked world in one object, so a test can create two and pass messages
 * between them. The registrations feed the registries, which give the schema, the entity store and
 * the archetypes; the entity manager and the jobs are built on top. Component numbers and
 * archetype ids follow from registration order, so worlds agree as long as they use the same
 * lists. The player id provider is the server's in each of them, so a world that plays the
 * receiver also counts Server-owned entities as its own.
 */
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "TestComponents.h"
#include "multiplayer/AOTComponentRegistry.h"
#include "multiplayer/DefaultArchetypes.h"
#include "multiplayer/JobRegistry.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/NetworkedComponentRegistry.h"
#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/PlayerIdProvider.h"
#include "multiplayer/ScopeComponentRegistries.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Store.h"
#include "multiplayer/Tags.h"
#include "platform/ecs/EntityStore.h"

// A whole networked world built from the same registrations on every peer:
// the world's own and a game-shaped set (components 2 to 6, archetypes 2 to 4).
namespace mp_test {

using namespace multiplayer;
using platform::ecs::Entity;

using Wide9 = WideComponent<9>;
using Wide17 = WideComponent<17>;

// Numbers continue after the two default components, PlayerScopeComponent at 0 and
// AreaScopeComponent at 1. Reordering these calls changes the component bytes that the tests spell
// out, such as the 2 for HpComponent.
struct GameNetworkedRegistration : INetworkedComponentRegistration {
  void Register(NetworkedComponentRegistry& r) override {
    r.RegisterComponent<HpComponent>(DeliveryMethod::ReliableOrdered, HpComponent{});  // 2
    r.RegisterComponent<NicknameComponent>(DeliveryMethod::ReliableOrdered,
                                           NicknameComponent{});    // 3
    r.RegisterComponent<TransformComponent>(TransformComponent{});  // 4, Unreliable
    r.RegisterComponent<ForcedComponent>(DeliveryMethod::ReliableOrdered, ForcedComponent{});  // 5
    r.RegisterComponent<Wide9>(Wide9{});                                                       // 6
    r.RegisterComponent<Wide17>(Wide17{});                                                     // 7
  }
};

// Makes the types known to the entity store's schema. The order is not that of the network
// registration, so a schema type and a component number are not interchangeable.
struct GameAOTRegistration : IAOTComponentRegistration {
  void Register(AOTComponentRegistry& r) override {
    r.RegisterComponent<HpComponent>();
    r.RegisterComponent<AreaScopeComponent>();
    r.RegisterComponent<NicknameComponent>();
    r.RegisterComponent<TransformComponent>();
    r.RegisterComponent<ForcedComponent>();
    r.RegisterComponent<Wide9>();
    r.RegisterComponent<Wide17>();
    r.RegisterComponent<RoomRules>();
  }
};

// Gives area scope entities a RoomRules with rounds = 3.
struct GameAreaRegistration : IAreaComponentRegistration {
  void Register(AreaComponentRegistry& r) override { r.RegisterComponent(RoomRules{3}); }
};

struct GameArchetypes : IArchetypeRegistration {
  // Filled in by Register, so they are usable once the store has been built.
  ArchetypeId monster, hero, forced;
  void Register(Store& store) override {
    monster = store.RegisterArchetype([](EntityBuilder& b) {
      HpComponent hp;
      // Going through the setter leaves bit 1 set in the archetype's value, so a new monster
      // starts with dirtyMask 2 before anyone has changed it.
      hp.MaxHp_SetFromGame(100);
      b.Batch.Add(hp).Add(NicknameComponent{}).Add(TransformComponent{});
    });
    hero = store.RegisterArchetype([](EntityBuilder& b) {
      b.Batch.Add(HpComponent{}).Add(TransformComponent{}).Add(Wide9{}).Add(Wide17{});
      b.Batch.AddTag<DisallowOwnershipTransferTag>();
    });
    forced = store.RegisterArchetype([](EntityBuilder& b) { b.Batch.Add(ForcedComponent{}); });
  }
};

// Members are built in declaration order, whatever the initialiser list says, and each takes
// references or pointers to earlier ones. Moving a declaration above something it uses would hand
// over an unbuilt object. The lists hold raw pointers to sibling members, so a copied world would
// still point into the original; pass worlds by reference.
class TestWorld {
 public:
  explicit TestWorld(platform::logging::Logger logger = platform::logging::Logger("RelayServer"))
      : registrar(schemaBuilder, aotRegistry),
        wrapped(registrar.Schema()),
        store(wrapped, archetypeList),
        manager(store, local, logger),
        jobs(netRegistry, manager, local, logger) {}

  // The area number is game data inside the component and is separate from the NetworkId:
  // MakeArea(0x0102) in a new world still gets index 1.
  Entity MakeArea(std::uint16_t area) {
    auto created = manager.CreateNetworkedEntity(areaArchetype.ArchetypeId());
    wrapped.Get<AreaScopeComponent>(created.entity).AreaId_SetFromGame(AreaId(area));
    return created.entity;
  }
  Entity MakePlayer(std::uint16_t player) {
    auto created = manager.CreateNetworkedEntity(playerArchetype.ArchetypeId());
    wrapped.Get<PlayerScopeComponent>(created.entity).PlayerId_SetFromGame(PlayerId(player));
    return created.entity;
  }
  // Without a scope the entity is global, and owner 0 is the server.
  Entity Make(ArchetypeId archetype, std::optional<Entity> scope = std::nullopt,
              std::uint16_t owner = 0) {
    return manager.CreateNetworkedEntity(archetype, {}, scope, PlayerId(owner)).entity;
  }
  // Entity handles mean something only within their own world; this id is what identifies the same
  // entity in another one. The entity must carry MetadataComponent.
  NetworkId IdOf(Entity e) const { return wrapped.Read<MetadataComponent>(e).Id(); }

  DefaultAOTRegistration defaultAot;
  GameAOTRegistration gameAot;
  // The defaults come first in each list, which is what gives them the lowest numbers.
  std::vector<IAOTComponentRegistration*> aotList{&defaultAot, &gameAot};
  AOTComponentRegistry aotRegistry{aotList};
  platform::ecs::SchemaBuilder schemaBuilder;
  AutoAOTRegistrar registrar;
  platform::ecs::EntityStore wrapped;

  DefaultNetworkedComponentRegistration defaultNet;
  GameNetworkedRegistration gameNet;
  std::vector<INetworkedComponentRegistration*> netList{&defaultNet, &gameNet};
  NetworkedComponentRegistry netRegistry{netList};

  GameAreaRegistration gameArea;
  std::vector<IAreaComponentRegistration*> areaList{&gameArea};
  AreaComponentRegistry areaRegistry{areaList};
  PlayerComponentRegistry playerRegistry{};

  DefaultAreaArchetypeRegistration areaArchetype{areaRegistry};
  DefaultPlayerArchetypeRegistration playerArchetype{playerRegistry};
  GameArchetypes game;
  // Area, player, then game: this order makes the area archetype 0, the player archetype 1 and the
  // monster 2.
  std::vector<IArchetypeRegistration*> archetypeList{&areaArchetype, &playerArchetype, &game};
  Store store;

  ServerPlayerIdProvider local;
  NetworkedEntityManager manager;
  JobRegistry jobs;
};

}  // namespace mp_test
