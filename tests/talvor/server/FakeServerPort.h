/*
 * Stands in for the relay behind ITalvorServerPort, so the game's server systems can be tested
 * without a network. Tests fill the tables for areas, members and connected players directly or
 * through AddArea, Join and Leave; the code under test reads them through the interface. Messages
 * it sends are kept in order in sent, while components live in a real entity store built from
 * GameSchema. Membership and connection are separate tables, so a test must set both where it
 * needs both.
 */
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "multiplayer/AOTComponentRegistry.h"
#include "multiplayer/ScopeComponents.h"
#include "platform/ecs/EntityStore.h"
#include "platform/ecs/Schema.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/MovieComponent.h"
#include "talvor/common/RoomComponent.h"
#include "talvor/common/TalvorRegistrations.h"
#include "talvor/server/ITalvorServerPort.h"

namespace talvor::server::test {

using multiplayer::AreaId;
using multiplayer::PlayerId;

// Declares the built-in types first, then the components the tests store; another component type
// used in the world would have to be added here.
inline std::shared_ptr<const platform::ecs::Schema> GameSchema() {
  platform::ecs::SchemaBuilder builder;
  multiplayer::DeclareBuiltInTypes(builder);
  builder.Component<RoomComponent>()
      .Component<MovieComponent>()
      .Component<MainCharacterComponent>()
      .Component<multiplayer::AreaScopeComponent>();
  return builder.Build();
}

struct Sent {
  PlayerId to;
  std::vector<std::uint8_t> bytes;
  platform::transport::DeliveryMethod delivery;
};

// Areas, members and peers held in plain tables, over a real entity store.
class FakeServerPort : public ITalvorServerPort {
 public:
  FakeServerPort() : world(GameSchema()) {}

  // Creates an entity with scope, default room and movie state, and files it under the area id.
  // Adding the same id again points the table at the new entity, while the old one stays in the
  // world.
  platform::ecs::Entity AddArea(AreaId area) {
    auto entity = world.CreateEntity();
    multiplayer::AreaScopeComponent scope;
    scope.AreaId_SetFromGame(area);
    world.AddOrReplace(entity, scope);
    world.AddOrReplace(entity, TalvorAreaRegistration::DefaultRoom());
    world.AddOrReplace(entity, MovieComponent{});
    areas[area] = entity;
    return entity;
  }
  void Join(PlayerId player, AreaId area) { members[area].push_back(player); }
  // Removes every occurrence, so it also undoes a player joined twice.
  void Leave(PlayerId player, AreaId area) { std::erase(members[area], player); }

  std::optional<platform::ecs::Entity> AreaScopeEntity(AreaId area) const override {
    auto found = areas.find(area);
    if (found == areas.end()) return std::nullopt;
    return found->second;
  }
  // The span looks into the stored vector rather than a copy, so a Join or Leave on that area can
  // invalidate it. An unknown area gives an empty span.
  std::span<const PlayerId> AreaMembers(AreaId area) const override {
    auto found = members.find(area);
    if (found == members.end()) return {};
    return found->second;
  }
  std::size_t ConnectedPlayerCount() const override { return connected.size(); }
  bool IsConnected(PlayerId player) const override { return connected.contains(player); }
  bool SendTo(PlayerId player, const platform::io::ByteWriter& writer,
              platform::transport::DeliveryMethod delivery) override {
    // A player who is not connected gets false and leaves no record.
    if (!connected.contains(player)) return false;
    auto data = writer.Data();
    // Copies the bytes, so the record outlives the caller's writer.
    sent.push_back(Sent{player, {data.begin(), data.end()}, delivery});
    return true;
  }
  platform::ecs::EntityStore& World() override { return world; }

  platform::ecs::EntityStore world;
  std::map<AreaId, platform::ecs::Entity> areas;
  std::map<AreaId, std::vector<PlayerId>> members;
  std::set<PlayerId> connected;
  std::vector<Sent> sent;
};

}  // namespace talvor::server::test
