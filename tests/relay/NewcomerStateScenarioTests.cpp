#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ReplicationScenarioClient.h"
#include "ReplicationScenarioServer.h"
#include "ScenarioClientView.h"
#include "relay/replication/ReplicationMessageReader.h"
#include "support/DelayedLink.h"
#include "support/WaitFor.h"

// Whatever the order in which a newcomer's queues drain, it ends with every entity's latest
// state: over real UDP against the relay as the executable composes it, through a link whose
// datagrams from the client reach the relay 0.1 s late (its acknowledgements too), so that a
// large area snapshot spends seconds in the peer's reliable queue while unreliable deltas
// leave at once. The newcomer's view, applied as a client applies what it receives, is
// compared with the server's world entity by entity.
namespace relay_test::newcomer_state {
namespace {

using platform::ecs::Entity;
using std::chrono::milliseconds;

// About 133 bytes an entity: an area snapshot of about 1.33 MB, which leaves in parts.
constexpr std::size_t kAreaEntities = 10'000;
constexpr std::uint16_t kArea = 5;
constexpr std::uint16_t kOtherArea = 6;
constexpr milliseconds kLinkDelay{100};

std::string Note(std::size_t i) { return "monster " + std::to_string(i) + std::string(72, '.'); }

bool IsAreaPart(const Received& m, NetworkId scope) {
  return m.Code() == 249 && ReadEntityMessage(m.bytes).scope == scope;
}

// A client on a late link.
struct LateClient {
  explicit LateClient(std::uint16_t port) : link(port, kLinkDelay) {}
  test_support::DelayedLink link;
  ScenarioClient client;
  ScenarioClientView view;
};

// The server's values of the entities.
std::map<NetworkId, ViewedEntity> ServerValues(ScenarioServer& server,
                                               const std::vector<NetworkId>& ids) {
  return server.OnRelayThread([&](relay::RelayComposition& c) {
    std::map<NetworkId, ViewedEntity> state;
    auto& world = c.World().Wrapped();
    for (const NetworkId id : ids) {
      Entity e;
      if (!c.EntityManager().TryGetEntityByNetworkId(id, e)) continue;
      const auto& t = world.Get<TransformComponent>(e);
      state[id] = ViewedEntity{world.Get<HpComponent>(e).hp,    t.x, t.y, t.z, t.yaw,
                               world.Get<NoteComponent>(e).text};
    }
    return state;
  });
}

// Waits until the client's view of the entities is the server's, with a generous deadline;
// returns how many still differ (0 once it holds) and describes the first few.
std::size_t WaitForSameState(LateClient& c, const std::map<NetworkId, ViewedEntity>& expected,
                             std::string& differing) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    c.view.Catch(c.client);
    std::size_t count = 0;
    std::ostringstream out;
    for (const auto& [id, value] : expected) {
      const auto seen = c.view.Find(id);
      if (seen && *seen == value) continue;
      if (++count <= 5) {
        out << id.ToString() << ": server x " << value.x << ", client "
            << (seen ? std::to_string(seen->x) : std::string("none")) << "; ";
      }
    }
    differing = out.str();
    if (count == 0 || std::chrono::steady_clock::now() > deadline) return count;
    const std::size_t from = c.view.Applied();
    (void)c.client.WaitFor([](const Received&) { return true; }, nullptr, from);
  }
}

// What a client sends to create `ids` in `scope` (kGlobalScope: outside any), as monsters it owns:
// hit points 100 on, at x = 1.
platform::io::ByteWriter ClientCreation(ScenarioServer& server, NetworkId scope, PlayerId owner,
                                        const std::vector<NetworkId>& ids) {
  std::vector<multiplayer::MetadataComponent> records;
  for (const NetworkId id : ids) {
    records.push_back(
        multiplayer::MetadataComponent::Make(id, server.game.archetypes.monster, owner));
  }
  auto w = CreateMessage(scope, records);
  const auto count = static_cast<std::int32_t>(ids.size());
  w.WriteU8(2);
  w.WriteI32(count);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i].Write(w);
    w.WriteI32(100 + static_cast<std::int32_t>(i));
  }
  w.WriteU8(3);
  w.WriteI32(count);
  for (const NetworkId id : ids) {
    id.Write(w);
    for (const float v : {1.0f, 2.0f, 3.0f, 0.0f}) w.WriteF32(v);
  }
  return w;
}

// A client's one transform delta for each of `ids`, to x = `x` + its index.
platform::io::ByteWriter ClientMove(const std::vector<NetworkId>& ids, float x) {
  platform::io::ByteWriter w;
  w.WriteU8(250);
  w.WriteU8(3);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i].Write(w);
    w.WriteU8(1);
    for (const float v : {x + static_cast<float>(i), 2.0f, 3.0f}) w.WriteF32(v);
  }
  return w;
}

// Waits until the server has applied the client's moves of `ids`.
bool WaitForServerMoves(ScenarioServer& server, const std::vector<NetworkId>& ids, float x) {
  return test_support::WaitFor(
      [&] {
        const auto values = ServerValues(server, ids);
        if (values.size() != ids.size()) return false;
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (values.at(ids[i]).x != x + static_cast<float>(i)) return false;
        }
        return true;
      },
      std::chrono::seconds(30));
}

std::vector<std::uint8_t> WireBytes(NetworkId id) {
  platform::io::ByteWriter w;
  id.Write(w);
  return {w.Data().begin(), w.Data().end()};
}

// The scopes a client creates in that another member of its area sees.
struct CreationScope {
  const char* name;
  NetworkId scope;
};
std::vector<CreationScope> CreationScopes(ScenarioServer& server, NetworkId area,
                                          PlayerId creator) {
  return {{"outside any scope", multiplayer::replication::kGlobalScope},
          {"the area's", area},
          {"the creator's own player scope", server.PlayerScope(creator).id}};
}

class World {
 public:
  World() {
    EXPECT_NE(server.Port(), 0);
    EXPECT_TRUE(member.Connect(server.Port(), server.Ticket()));
    member.Send(AreaRequest(member.id, kArea));
    EXPECT_TRUE(member.WaitFor(249));
    area = server.AreaScope(kArea);
    areaIds = PopulateMonsters(server, kAreaEntities, Note, area.entity);
  }

  // Connects a client through a late link and asks for `areaNumber`; returns once the first
  // part of the area's snapshot has arrived, most of it still queued at the client's peer.
  std::unique_ptr<LateClient> Join(std::uint16_t areaNumber, NetworkId scope,
                                   std::optional<platform::io::Guid> user = std::nullopt) {
    auto c = std::make_unique<LateClient>(server.Port());
    const auto ticket = user ? server.composition.Tickets().Issue(*user) : server.Ticket();
    EXPECT_TRUE(c->client.Connect(c->link.Port(), ticket));
    c->client.Send(AreaRequest(c->client.id, areaNumber));
    EXPECT_TRUE(c->client.WaitFor([scope](const Received& m) { return IsAreaPart(m, scope); }));
    return c;
  }

  // Moves every `stride`th of `ids` once (one unreliable transform delta each), in one update.
  void MoveSpread(const std::vector<NetworkId>& ids, std::size_t stride, float x) {
    server.OnRelayThread([&](relay::RelayComposition& c) {
      auto& world = c.World().Wrapped();
      for (std::size_t i = 0; i < ids.size(); i += stride) {
        Entity e;
        if (!c.EntityManager().TryGetEntityByNetworkId(ids[i], e)) continue;
        world.Get<TransformComponent>(e).Position_Set(x + static_cast<float>(i), 1, 2);
      }
      return 0;
    });
  }

  // Opens another area through a client of its own and fills it with `count` entities.
  std::vector<NetworkId> OpenArea(ScenarioClient& opener, std::uint16_t number,
                                  ScenarioServer::Scope& scope, std::size_t count) {
    EXPECT_TRUE(opener.Connect(server.Port(), server.Ticket()));
    opener.Send(AreaRequest(opener.id, number));
    EXPECT_TRUE(opener.WaitFor(249));
    scope = server.AreaScope(number);
    return PopulateMonsters(server, count, Note, scope.entity);
  }

  ScenarioServer server;
  ScenarioClient member;
  ScenarioServer::Scope area;
  std::vector<NetworkId> areaIds;
};

// 200 entities spread over the area are moved once, after the first part has arrived and
// while the parts that bring them wait in the newcomer's reliable queue. A delta used to leave
// at once for an entity whose part had been handed to the peer, reach the newcomer first and
// be skipped there; the part then brought the old position.
TEST(NewcomerStateScenario, ADeltaNeverOvertakesThePartThatBringsItsEntity) {
  World world;
  auto newcomer = world.Join(kArea, world.area.id);
  world.MoveSpread(world.areaIds, 50, 777);
  const auto expected = ServerValues(world.server, world.areaIds);
  std::string differing;
  EXPECT_EQ(WaitForSameState(*newcomer, expected, differing), 0u) << differing;
  EXPECT_FALSE(newcomer->client.Disconnected());
}

// An entity created while the newcomer's stream runs, then moved five times and once more, and
// never again (a dropped item, a parked vehicle). Its creation waits behind the stream; its
// deltas used to leave at once and be skipped, and the newcomer kept its creation state.
TEST(NewcomerStateScenario, AnEntityCreatedWhileTheStreamRunsEndsAtItsLatestState) {
  World world;
  auto newcomer = world.Join(kArea, world.area.id);
  const auto created = world.server.OnRelayThread([&](relay::RelayComposition& c) {
    std::vector<NetworkId> made;
    for (int i = 0; i < 3; ++i) {
      const auto e = c.EntityManager().CreateNetworkedEntity(world.server.game.archetypes.monster,
                                                             {}, world.area.entity, PlayerId(0));
      made.push_back(e.networkId);
    }
    return made;
  });
  for (int step = 1; step <= 5; ++step) world.MoveSpread(created, 1, static_cast<float>(step));
  world.MoveSpread(created, 1, 777);
  auto ids = world.areaIds;
  ids.insert(ids.end(), created.begin(), created.end());
  const auto expected = ServerValues(world.server, ids);
  ASSERT_EQ(expected.size(), ids.size());
  std::string differing;
  EXPECT_EQ(WaitForSameState(*newcomer, expected, differing), 0u) << differing;
}

// The current state that follows an introduction's arrival is written as every delta of the
// server is: a mask of the component's fields only, and one owner's records to a message. The
// entities of two owners are created while the stream runs and moved once; every transform
// delta the newcomer gets passes both checks (it used to carry a mask of 0xFF, and the records
// of both owners in one message).
TEST(NewcomerStateScenario, TheStateThatFollowsAnArrivalIsWrittenAsEveryDelta) {
  World world;
  auto newcomer = world.Join(kArea, world.area.id);
  std::map<NetworkId, PlayerId> owners;
  const auto created = world.server.OnRelayThread([&](relay::RelayComposition& c) {
    std::vector<NetworkId> made;
    for (const PlayerId owner : {PlayerId(0), world.member.id}) {
      for (int i = 0; i < 3; ++i) {
        const auto e = c.EntityManager().CreateNetworkedEntity(world.server.game.archetypes.monster,
                                                               {}, world.area.entity, owner);
        made.push_back(e.networkId);
        owners[e.networkId] = owner;
      }
    }
    return made;
  });
  // Moved once announced, so that the move is a delta of its own.
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        return world.server.OnRelayThread([&](relay::RelayComposition& c) {
          Entity last;
          return c.EntityManager().TryGetEntityByNetworkId(created.back(), last) &&
                 !c.World().Wrapped().Has<multiplayer::LocallyCreatedEntityTag>(last);
        });
      },
      std::chrono::seconds(30)));
  world.MoveSpread(created, 1, 777);
  const auto expected = ServerValues(world.server, created);
  std::string differing;
  ASSERT_EQ(WaitForSameState(*newcomer, expected, differing), 0u) << differing;
  std::size_t records = 0;
  for (const Received& m : newcomer->client.All()) {
    if (m.Code() != 250 || m.bytes.at(1) != 3) continue;
    platform::io::ByteReader r(m.bytes);
    r.Skip(2);
    std::optional<PlayerId> owner;
    while (r.Remaining() >= NetworkId::kWireSize) {
      const NetworkId id = NetworkId::Read(r);
      const std::uint8_t mask = r.ReadU8();
      EXPECT_EQ(mask & ~3, 0) << id.ToString();
      r.Skip((mask & 1 ? 12 : 0) + (mask & 2 ? 4 : 0));
      const auto it = owners.find(id);
      const PlayerId of = it == owners.end() ? PlayerId(0) : it->second;
      if (owner) {
        EXPECT_EQ(*owner, of) << id.ToString();
      }
      owner = of;
      ++records;
    }
  }
  EXPECT_GE(records, created.size());
}

// An area of 3,000 entities (about 400 KB) leaves as one snapshot message, which spends a while
// in the newcomer's reliable queue; entities moved once meanwhile used to reach the newcomer
// before the snapshot did, and be skipped.
TEST(NewcomerStateScenario, ADeltaNeverOvertakesAWholeSnapshotOnItsWay) {
  World world;
  ScenarioClient opener;
  ScenarioServer::Scope small;
  const auto ids = world.OpenArea(opener, kOtherArea, small, 3000);
  LateClient newcomer(world.server.Port());
  ASSERT_TRUE(newcomer.client.Connect(newcomer.link.Port(), world.server.Ticket()));
  const PlayerId id = newcomer.client.id;
  newcomer.client.Send(AreaRequest(id, kOtherArea));
  // The snapshot is in the newcomer's peer queue.
  ASSERT_TRUE(test_support::WaitFor(
      [&] {
        return world.server.OnRelayThread([id](relay::RelayComposition& c) {
          const auto room = c.Relay().QueueRoom(id);
          return room && room->queued > 100'000;
        });
      },
      std::chrono::seconds(30)));
  world.MoveSpread(ids, 30, 888);
  const auto expected = ServerValues(world.server, ids);
  std::string differing;
  EXPECT_EQ(WaitForSameState(newcomer, expected, differing), 0u) << differing;
}

// A player whose first area's snapshot is still on its way switches to another large area; the
// other area's entities move while that area's parts wait in its queue. It ends with the new
// area's latest state (what was left of the first area's does not hold it up).
TEST(NewcomerStateScenario, APlayerThatSwitchesAreasMidStreamEndsWithTheNewAreasLatestState) {
  World world;
  ScenarioClient opener;
  ScenarioServer::Scope other;
  const auto otherIds = world.OpenArea(opener, kOtherArea, other, kAreaEntities);

  auto player = world.Join(kArea, world.area.id);
  player->client.Send(AreaRequest(player->client.id, kOtherArea));
  const NetworkId otherScope = other.id;
  ASSERT_TRUE(player->client.WaitFor(
      [otherScope](const Received& m) { return IsAreaPart(m, otherScope); }, nullptr, 0));
  world.MoveSpread(otherIds, 50, 555);
  const auto expected = ServerValues(world.server, otherIds);
  std::string differing;
  EXPECT_EQ(WaitForSameState(*player, expected, differing), 0u) << differing;
}

// A player whose area snapshot is still on its way disconnects and connects again; its new
// connection's stream is under way when entities move. It ends with their latest state.
TEST(NewcomerStateScenario, APlayerThatReconnectsMidStreamEndsWithTheLatestState) {
  World world;
  const auto user = platform::io::Guid::NewGuid();
  {
    auto first = world.Join(kArea, world.area.id, user);
    const PlayerId id = first->client.id;
    first->client.Disconnect();
    ASSERT_TRUE(test_support::WaitFor(
        [&] {
          return world.server.OnRelayThread([id](relay::RelayComposition& c) {
            return c.Relay().ConnectedPlayers().FindByPlayer(id) == nullptr;
          });
        },
        std::chrono::seconds(30)));
  }
  auto again = world.Join(kArea, world.area.id, user);
  world.MoveSpread(world.areaIds, 50, 333);
  const auto expected = ServerValues(world.server, world.areaIds);
  std::string differing;
  EXPECT_EQ(WaitForSameState(*again, expected, differing), 0u) << differing;
}

// Entities a client creates with its own messages while a newcomer's stream runs, in every scope
// the newcomer sees, each moved once and never again (a dropped item, a parked vehicle). Their
// creation waits behind the stream; their owner's deltas used to leave at once, be skipped by
// the newcomer, and the newcomer kept their creation state.
TEST(NewcomerStateScenario, EntitiesAClientCreatesWhileTheStreamRunsEndAtTheirLatestState) {
  World world;
  auto newcomer = world.Join(kArea, world.area.id);
  const PlayerId creator = world.member.id;
  std::vector<NetworkId> created;
  std::int32_t sequence = 1000;
  for (const auto& c : CreationScopes(world.server, world.area.id, creator)) {
    std::vector<NetworkId> ids;
    for (int i = 0; i < 3; ++i) ids.emplace_back(creator, sequence++);
    world.member.Send(ClientCreation(world.server, c.scope, creator, ids));
    world.member.Send(ClientMove(ids, 777));
    ASSERT_TRUE(WaitForServerMoves(world.server, ids, 777)) << c.name;
    created.insert(created.end(), ids.begin(), ids.end());
  }
  auto ids = world.areaIds;
  ids.insert(ids.end(), created.begin(), created.end());
  const auto expected = ServerValues(world.server, ids);
  ASSERT_EQ(expected.size(), ids.size());
  std::string differing;
  EXPECT_EQ(WaitForSameState(*newcomer, expected, differing), 0u) << differing;
  EXPECT_FALSE(newcomer->client.Disconnected());
}

// A player with nothing on its way, whose copy of a client's creation is lost once: the owner's
// delta, relayed on the next update, used to reach it before the creation was sent again, be
// skipped, and leave the entity at its creation state for good. Each case has a player of its
// own, whose link has lost nothing before (after losses the transport sends copies ahead).
TEST(NewcomerStateScenario, AClientsCreationLostOnceOnItsWayStillEndsAtItsLatestState) {
  ScenarioServer server;
  ScenarioClient creator;
  ASSERT_TRUE(creator.Connect(server.Port(), server.Ticket()));
  creator.Send(AreaRequest(creator.id, kArea));
  ASSERT_TRUE(creator.WaitFor(249));
  const auto area = server.AreaScope(kArea);
  std::int32_t sequence = 1000;
  for (const auto& c : CreationScopes(server, area.id, creator.id)) {
    LateClient watcher(server.Port());
    ASSERT_TRUE(watcher.client.Connect(watcher.link.Port(), server.Ticket()));
    watcher.client.Send(AreaRequest(watcher.client.id, kArea));
    ASSERT_TRUE(watcher.client.WaitFor([&](const Received& m) { return IsAreaPart(m, area.id); }));
    std::vector<NetworkId> ids;
    for (int i = 0; i < 3; ++i) ids.emplace_back(creator.id, sequence++);
    watcher.link.LoseOnceFromServer(WireBytes(ids.front()));
    creator.Send(ClientCreation(server, c.scope, creator.id, ids));
    creator.Send(ClientMove(ids, 777));
    ASSERT_TRUE(WaitForServerMoves(server, ids, 777)) << c.name;
    const auto expected = ServerValues(server, ids);
    std::string differing;
    EXPECT_EQ(WaitForSameState(watcher, expected, differing), 0u) << c.name << ": " << differing;
    EXPECT_EQ(watcher.link.DroppedFromServer(), 1u) << c.name;
    EXPECT_FALSE(watcher.client.Disconnected()) << c.name;
  }
}

}  // namespace
}  // namespace relay_test::newcomer_state
