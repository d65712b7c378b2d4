#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "multiplayer/Tags.h"
#include "relay/ReplicationScenarioClient.h"
#include "relay/ReplicationScenarioServer.h"
#include "relay/replication/ReplicationMessageReader.h"
#include "support/WaitFor.h"

// The order a newcomer hears of the world in, over real UDP against the relay as the
// executable composes it, when the world is too large to leave whole: the global snapshot,
// then the area's, then what follows; nothing about a scope before its scope entity, no
// empty global snapshot, and nothing of a player's own creation lost when it leaves its area.
namespace relay_test::outbox_scenario {
namespace {

using multiplayer::replication::kGlobalScope;
using platform::ecs::Entity;

// About 133 bytes an entity: 10,000 make a world of about 1.33 MB, more than leaves whole.
std::string Note(std::size_t i) { return "monster " + std::to_string(i) + std::string(72, '.'); }

// `count` monsters with this file's notes (see PopulateMonsters).
std::vector<NetworkId> Populate(ScenarioServer& server, std::size_t count,
                                std::optional<Entity> scope = std::nullopt) {
  return PopulateMonsters(server, count, Note, scope);
}

bool IsEntityMessage(const Received& m, std::uint8_t code, NetworkId scope) {
  return m.Code() == code && ReadEntityMessage(m.bytes).scope == scope;
}

// The entities that messages of `code` and `scope` among `all` carry, in the order received.
std::vector<NetworkId> EntitiesIn(const std::vector<Received>& all, std::uint8_t code,
                                  NetworkId scope) {
  std::vector<NetworkId> ids;
  for (const auto& m : all) {
    if (!IsEntityMessage(m, code, scope)) continue;
    for (const auto& r : ReadEntityMessage(m.bytes).records) ids.push_back(r.Id());
  }
  return ids;
}

// Waits until the client has received `count` distinct entities in messages of `code` and
// `scope`; false when the deadline passes first.
bool WaitForEntities(ScenarioClient& client, std::uint8_t code, NetworkId scope,
                     std::size_t count) {
  return test_support::WaitFor(
      [&] {
        const std::vector<NetworkId> ids = EntitiesIn(client.All(), code, scope);
        return std::set<NetworkId>(ids.begin(), ids.end()).size() >= count;
      },
      std::chrono::seconds(30));
}

// Where each global snapshot part and the area snapshot landed among what the client got.
struct Order {
  std::vector<std::size_t> globalParts;
  std::optional<std::size_t> area;
  std::optional<MetadataComponent> areaFirst;
};

Order OrderOf(const std::vector<Received>& all, NetworkId areaScope) {
  Order order;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (IsEntityMessage(all[i], 249, kGlobalScope)) order.globalParts.push_back(i);
    if (!order.area && IsEntityMessage(all[i], 249, areaScope)) {
      order.area = i;
      const auto records = ReadEntityMessage(all[i].bytes).records;
      if (!records.empty()) order.areaFirst = records.front();
    }
  }
  return order;
}

// One creator's 10,000 monsters: the global snapshot leaves in parts. A newcomer that joins
// area 7 at once, and one that joins while its parts are still arriving, both receive every
// global part before the area snapshot, which starts with the area's scope entity. The old
// relay sent the area snapshot whole at once, ahead of the global parts.
TEST(ReplicationOutboxScenario, TheAreaSnapshotFollowsAGlobalSnapshotThatLeavesInParts) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  constexpr std::size_t kEntities = 10'000;
  Populate(server, kEntities);

  enum class Join { AtOnce, AfterTheFirstPart };
  for (const Join join : {Join::AtOnce, Join::AfterTheFirstPart}) {
    SCOPED_TRACE(join == Join::AtOnce ? "join at once" : "join after the first global part");
    ScenarioClient newcomer;
    ASSERT_TRUE(newcomer.Connect(server.Port(), server.Ticket()));
    if (join == Join::AfterTheFirstPart) {
      ASSERT_TRUE(newcomer.WaitFor(
          [](const Received& m) { return IsEntityMessage(m, 249, kGlobalScope); }));
    }
    newcomer.Send(AreaRequest(newcomer.id, 7));
    ASSERT_TRUE(newcomer.WaitFor(253));
    const NetworkId areaScope = server.AreaScope(7).id;
    ASSERT_TRUE(WaitForEntities(newcomer, 249, kGlobalScope, kEntities));
    ASSERT_TRUE(
        newcomer.WaitFor([&](const Received& m) { return IsEntityMessage(m, 249, areaScope); }));

    const Order order = OrderOf(newcomer.All(), areaScope);
    std::size_t bytes = 0;
    for (const std::size_t at : order.globalParts) bytes += newcomer.All()[at].bytes.size();
    ASSERT_GT(order.globalParts.size(), 1u) << "the global snapshot left whole: " << bytes;
    ASSERT_TRUE(order.area);
    EXPECT_GT(*order.area, order.globalParts.back())
        << "the area snapshot came before global part "
        << std::count_if(order.globalParts.begin(), order.globalParts.end(),
                         [&](std::size_t at) { return at < *order.area; })
        << " of " << order.globalParts.size();
    ASSERT_TRUE(order.areaFirst);
    EXPECT_EQ(order.areaFirst->Id(), areaScope);
    EXPECT_FALSE(newcomer.Disconnected());
  }
}

// A member creates an entity in the area while a newcomer of the area still receives its
// global snapshot: the newcomer gets the creation after the area's scope entity (its area
// snapshot), not before it. The old relay forwarded it at once.
TEST(ReplicationOutboxScenario, AClientCreationInAnAreaWaitsForTheNewcomersAreaSnapshot) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  ScenarioClient member;
  ASSERT_TRUE(member.Connect(server.Port(), server.Ticket()));
  member.Send(AreaRequest(member.id, 5));
  ASSERT_TRUE(member.WaitFor(253));
  const ScenarioServer::Scope area = server.AreaScope(5);
  const NetworkId areaScope = area.id;
  Populate(server, 20'000);
  Populate(server, 10'000, area.entity);

  ScenarioClient newcomer;
  ASSERT_TRUE(newcomer.Connect(server.Port(), server.Ticket()));
  newcomer.Send(AreaRequest(newcomer.id, 5));
  ASSERT_TRUE(newcomer.WaitFor(253));
  // The member hears of the newcomer's player scope when the newcomer's area snapshot is due.
  const NetworkId newcomerScope = server.PlayerScope(newcomer.id).id;
  ASSERT_TRUE(
      member.WaitFor([&](const Received& m) { return IsEntityMessage(m, 249, newcomerScope); }));
  const NetworkId created(member.id, 1);
  member.Send(CreateMessage(
      areaScope, {MetadataComponent::Make(created, server.game.archetypes.monster, member.id)}));

  std::size_t createdAt = 0;
  ASSERT_TRUE(newcomer.WaitFor(
      [&](const Received& m) { return m.Code() == 248 && Holds(m.bytes, created, 7); },
      &createdAt));
  const auto all = newcomer.All();
  const Order order = OrderOf(all, areaScope);
  ASSERT_TRUE(order.area) << "the creation came before any area snapshot";
  EXPECT_LT(*order.area, createdAt) << "the creation came before the area's scope entity";
  EXPECT_TRUE(IsEntityMessage(all[createdAt], 248, areaScope));
  // Nor does it come twice: the area snapshot was taken before the creation.
  for (const auto& m : all) {
    if (IsEntityMessage(m, 249, areaScope)) {
      EXPECT_FALSE(Holds(m.bytes, created, 7));
    }
  }
  EXPECT_FALSE(newcomer.Disconnected());
}

// Every entity the parts of a global snapshot have yet to bring is deleted between two parts:
// no global snapshot without entities reaches the newcomer, and what was sent stays. The old
// relay sent the next part with a count of 0.
TEST(ReplicationOutboxScenario, AGlobalPartWhoseEntitiesWereAllDeletedIsNotSent) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  constexpr std::size_t kEntities = 20'000;
  Populate(server, kEntities);

  ScenarioClient newcomer;
  ASSERT_TRUE(newcomer.Connect(server.Port(), server.Ticket()));
  ASSERT_TRUE(
      newcomer.WaitFor([](const Received& m) { return IsEntityMessage(m, 249, kGlobalScope); }));
  const std::size_t deleted = server.OnRelayThread([&](relay::RelayComposition& c) {
    const auto* stream = c.State().Outbox().Find(newcomer.id, platform::ecs::kNullEntity);
    if (stream == nullptr || stream->next >= stream->entities->size()) return std::size_t{0};
    const auto& list = *stream->entities;
    for (std::size_t i = stream->next; i < list.size(); ++i) c.World().Wrapped().Delete(list[i]);
    return list.size() - stream->next;
  });
  ASSERT_GT(deleted, 0u) << "the snapshot had left before the deletion";
  ASSERT_TRUE(test_support::WaitFor([&] { return server.OutboxCount() == 0; }));
  // Sent after the queue emptied: once it has arrived, every part before it has.
  ScenarioClient marker;
  ASSERT_TRUE(marker.Connect(server.Port(), server.Ticket()));
  ASSERT_TRUE(newcomer.WaitFor(252));
  std::set<NetworkId> seen;
  for (const auto& m : newcomer.All()) {
    if (!IsEntityMessage(m, 249, kGlobalScope)) continue;
    const auto records = ReadEntityMessage(m.bytes).records;
    EXPECT_FALSE(records.empty()) << "a global snapshot of nothing";
    for (const auto& r : records) seen.insert(r.Id());
  }
  EXPECT_EQ(seen.size(), kEntities - deleted);
  EXPECT_FALSE(newcomer.Disconnected());
}

// A mass creation in a player's own scope still leaves in parts when the player leaves its
// area: the player still gets all of it. The old relay dropped the rest, and no later
// snapshot brings those entities to the player.
TEST(ReplicationOutboxScenario, APlayerThatLeavesItsAreaStillGetsAllOfItsOwnCreation) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  ScenarioClient player;
  ASSERT_TRUE(player.Connect(server.Port(), server.Ticket()));
  player.Send(AreaRequest(player.id, 5));
  ASSERT_TRUE(player.WaitFor(249));
  const ScenarioServer::Scope own = server.PlayerScope(player.id);
  const NetworkId scope = own.id;
  const Entity scopeEntity = own.entity;
  constexpr std::size_t kEntities = 20'000;
  const std::vector<NetworkId> ids = Populate(server, kEntities, scopeEntity);

  ASSERT_TRUE(player.WaitFor([&](const Received& m) { return IsEntityMessage(m, 248, scope); }));
  const bool streaming = server.OnRelayThread([&](relay::RelayComposition& c) {
    return c.State().Outbox().Find(player.id, scopeEntity, true) != nullptr;
  });
  ASSERT_TRUE(streaming) << "the creation had left whole";
  // The leave's own answer, not one the join may have brought.
  const std::size_t beforeLeave = player.Count();
  player.Send(AreaRequest(player.id, std::nullopt));
  ASSERT_TRUE(player.WaitFor(253, nullptr, beforeLeave));

  ASSERT_TRUE(WaitForEntities(player, 248, scope, kEntities))
      << "the rest of the player's own creation was lost";
  std::set<NetworkId> seen;
  for (const NetworkId id : EntitiesIn(player.All(), 248, scope)) {
    EXPECT_TRUE(seen.insert(id).second) << "twice: " << id.ToString();
  }
  for (const NetworkId id : ids) EXPECT_TRUE(seen.contains(id));
  EXPECT_FALSE(player.Disconnected());
}

}  // namespace
}  // namespace relay_test::outbox_scenario
