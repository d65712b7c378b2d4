#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ReplicationScenarioClient.h"
#include "ReplicationScenarioServer.h"
#include "multiplayer/ReplicationMessages.h"
#include "platform/host/Host.h"
#include "platform/io/Guid.h"
#include "relay/RelayComposition.h"
#include "relay/replication/ReplicationMessageReader.h"
#include "relay/replication/ReplicationTestWorld.h"
#include "relay/server/ConnectedPlayerTable.h"
#include "support/WaitFor.h"

// The relay composed as the executable composes it, with game-shaped test components, on a
// loopback port, driven by real UDP clients.
namespace relay_test {
namespace {

using multiplayer::ArchetypeId;
using multiplayer::MetadataComponent;
using multiplayer::NetworkId;
using multiplayer::PlayerId;
using platform::transport::DeliveryMethod;

TEST(ReplicationScenario, ClientsAreKeptInStepOverRealUdp) {
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  const ArchetypeId monster = server.game.archetypes.monster, hero = server.game.archetypes.hero;

  // A newcomer: its own scope entity announced (248); an empty global snapshot is not sent.
  ScenarioClient a;
  ASSERT_TRUE(a.Connect(server.Port(), server.Ticket()));
  auto aCreated = a.WaitFor(248);
  ASSERT_TRUE(aCreated);
  const auto aScope = ReadEntityMessage(aCreated->bytes).records.at(0);
  EXPECT_EQ(aScope.Owner(), a.id);

  // The second newcomer: 248 then the global 249 holding the first player's scope entity.
  ScenarioClient b;
  ASSERT_TRUE(b.Connect(server.Port(), server.Ticket()));
  std::size_t b248 = 0, b249 = 0;
  ASSERT_TRUE(b.WaitFor(248, &b248));
  auto global = b.WaitFor(249, &b249);
  ASSERT_TRUE(global);
  EXPECT_LT(b248, b249);
  EXPECT_EQ(ReadEntityMessage(global->bytes).records.at(0).Id(), aScope.Id());

  // Joins: the joiner gets 253, then the area snapshot with the area's scope entity first;
  // the members get the joiner's player-scope snapshot.
  a.Send(AreaRequest(a.id, 3));
  auto aArea = a.WaitFor(249, nullptr, 2);
  ASSERT_TRUE(aArea);
  const auto areaSnapshot = ReadEntityMessage(aArea->bytes);
  const NetworkId areaScope = areaSnapshot.scope;
  EXPECT_EQ(areaSnapshot.records.at(0).Id(), areaScope);
  EXPECT_EQ(areaSnapshot.records.at(0).Archetype(), ArchetypeId(0));
  const std::size_t aBefore = a.Count();
  b.Send(AreaRequest(b.id, 3));
  std::size_t b253 = 0, bArea = 0;
  ASSERT_TRUE(b.WaitFor(253, &b253, b249 + 1));
  ASSERT_TRUE(b.WaitFor(
      [&](const Received& m) {
        return m.Code() == 249 && ReadEntityMessage(m.bytes).scope == areaScope;
      },
      &bArea));
  EXPECT_LT(b253, bArea);
  const auto bScopeSnapshot = a.WaitFor(249, nullptr, aBefore);
  ASSERT_TRUE(bScopeSnapshot);
  const NetworkId bScope = ReadEntityMessage(bScopeSnapshot->bytes).scope;

  // A client's creation: validated, forwarded unchanged to the scope and applied.
  const NetworkId m1(a.id, 100), m2(a.id, 101), h1(a.id, 102);
  auto create = CreateMessage(areaScope, {MetadataComponent::Make(m1, monster, a.id),
                                          MetadataComponent::Make(m2, monster, a.id),
                                          MetadataComponent::Make(h1, hero, a.id)});
  create.WriteU8(2);  // hit-point section for m1
  create.WriteI32(1);
  m1.Write(create);
  create.WriteI32(10);
  a.Send(create);
  const std::vector<std::uint8_t> createBytes(create.Data().begin(), create.Data().end());
  ASSERT_TRUE(b.WaitFor([&](const Received& m) { return m.bytes == createBytes; }));
  const auto m1Entity = server.Find(m1);
  ASSERT_TRUE(m1Entity);
  EXPECT_EQ(server.OnRelayThread([e = *m1Entity](relay::RelayComposition& c) {
    return c.World().Wrapped().Read<HpComponent>(e).hp;
  }),
            10);

  // A delta: applied, then relayed on the next update to everyone but the owner.
  platform::io::ByteWriter hp;
  hp.WriteU8(250);
  hp.WriteU8(2);
  m1.Write(hp);
  hp.WriteU8(1);
  hp.WriteI32(20);
  a.Send(hp);
  ASSERT_TRUE(b.WaitFor([&](const Received& m) {
    return m.Code() == 250 && m.bytes[1] == 2 && Holds(m.bytes, m1, 2);
  }));

  // Unreliable deltas leave in chunks of at most 1,023 bytes.
  std::vector<MetadataComponent> many;
  for (int i = 0; i < 60; ++i)
    many.push_back(MetadataComponent::Make(NetworkId(a.id, 200 + i), monster, a.id));
  a.Send(CreateMessage(areaScope, many));
  platform::io::ByteWriter moves;
  moves.WriteU8(250);
  moves.WriteU8(3);
  for (const auto& r : many) {
    r.Id().Write(moves);
    moves.WriteU8(3);
    for (int k = 0; k < 4; ++k) moves.WriteF32(1.5f);
  }
  const std::size_t bBeforeMoves = b.Count();
  a.Send(moves);
  std::size_t records = 0;
  ASSERT_TRUE(b.WaitFor(
      [&](const Received& m) {
        if (m.Code() != 250 || m.bytes[1] != 3) return false;
        EXPECT_LE(m.bytes.size(), 1023u);
        EXPECT_EQ(m.method, DeliveryMethod::Unreliable);
        records += (m.bytes.size() - 2) / 23;
        return records >= 60;
      },
      nullptr, bBeforeMoves));

  // A deletion by its owner reaches the scope; the server's world follows.
  platform::io::ByteWriter del;
  multiplayer::replication::WriteDeleteEntity(del, m2);
  a.Send(del);
  ASSERT_TRUE(
      b.WaitFor([&](const Received& m) { return m.Code() == 247 && Holds(m.bytes, m2, 1); }));
  EXPECT_FALSE(server.Find(m2));

  // Forged creations are dropped whole: foreign owner, scope archetype, another player's scope.
  const NetworkId forged(a.id, 400), marker(a.id, 401);
  a.Send(CreateMessage(areaScope, {MetadataComponent::Make(forged, monster, b.id)}));
  a.Send(CreateMessage(areaScope, {MetadataComponent::Make(forged, ArchetypeId(0), a.id)}));
  a.Send(CreateMessage(bScope, {MetadataComponent::Make(forged, monster, a.id)}));
  a.Send(
      CreateMessage(NetworkId(PlayerId(77), 77), {MetadataComponent::Make(forged, monster, a.id)}));
  a.Send(CreateMessage(areaScope, {MetadataComponent::Make(marker, monster, a.id)}));
  ASSERT_TRUE(
      b.WaitFor([&](const Received& m) { return m.Code() == 248 && Holds(m.bytes, marker, 7); }));
  for (const auto& m : b.All()) EXPECT_FALSE(m.Code() == 248 && Holds(m.bytes, forged, 7));
  EXPECT_FALSE(server.Find(forged));

  // A leave: the remaining member owns the leaver's entities (246); the hero, which refuses
  // transfer, is deleted (247).
  a.Send(AreaRequest(a.id, std::nullopt));
  auto transfer = b.WaitFor(246);
  ASSERT_TRUE(transfer);
  platform::io::ByteReader tr(transfer->bytes);
  tr.Skip(1);
  EXPECT_EQ(PlayerId::Read(tr), b.id);
  EXPECT_TRUE(Holds(transfer->bytes, m1, 3));
  ASSERT_TRUE(
      b.WaitFor([&](const Received& m) { return m.Code() == 247 && Holds(m.bytes, h1, 1); }));
  EXPECT_FALSE(server.Find(h1));

  // A disconnect removes the player's world without any 247.
  b.Send(CreateMessage(bScope, {MetadataComponent::Make(NetworkId(b.id, 5), monster, b.id)}));
  const std::size_t aBeforeDisconnect = a.Count();
  ASSERT_TRUE(server.OnRelayThread([&](relay::RelayComposition&) { return true; }));
  b.Disconnect();
  ASSERT_TRUE(a.WaitFor(252, nullptr, aBeforeDisconnect));
  ScenarioClient c;
  ASSERT_TRUE(c.Connect(server.Port(), server.Ticket()));
  ASSERT_TRUE(a.WaitFor(248, nullptr, aBeforeDisconnect));
  for (const auto& m : a.All()) EXPECT_NE(m.Code(), 247) << "a only ever saw entities of b";
  EXPECT_FALSE(server.Find(NetworkId(b.id, 5)));
  EXPECT_FALSE(server.Find(bScope));
}

// ServerState's entries against the relay's table, on the relay thread: empty when each
// connected player and each live area has one entry, whose scope entity is alive and names it.
std::string Disagreement(relay::RelayComposition& c) {
  const relay::ServerState& state = c.State();
  const relay::ConnectedPlayerTable& table = c.Relay().ConnectedPlayers();
  const auto& world = c.World().Wrapped();
  std::string out;
  if (state.Players().size() != table.Count())
    out += "player entries " + std::to_string(state.Players().size()) + ";";
  for (const PlayerId p : table.PlayerList()) {
    const auto it = state.Players().find(p);
    if (it == state.Players().end()) {
      out += "no entry for " + p.ToString() + ";";
    } else if (!world.IsAlive(it->second.ScopeEntity) ||
               world.Read<multiplayer::PlayerScopeComponent>(it->second.ScopeEntity).playerId !=
                   p) {
      out += "scope of " + p.ToString() + ";";
    }
  }
  if (state.Areas().size() != table.AreaList().size())
    out += "area entries " + std::to_string(state.Areas().size()) + ";";
  for (const multiplayer::AreaId a : table.AreaList()) {
    const auto it = state.Areas().find(a);
    if (it == state.Areas().end()) {
      out += "no entry for " + a.ToString() + ";";
    } else if (!world.IsAlive(it->second.ScopeEntity) ||
               world.Read<multiplayer::AreaScopeComponent>(it->second.ScopeEntity).areaId != a) {
      out += "scope of " + a.ToString() + ";";
    }
  }
  return out;
}

// The live areas in creation order, each with its members in join order: "3[1 2] 4[3]".
std::string Layout(relay::RelayComposition& c) {
  std::string out;
  for (const multiplayer::AreaId a : c.State().AreaIds()) {
    out += (out.empty() ? "" : " ") + std::to_string(a.Value()) + "[";
    for (const PlayerId p : c.State().AreaMembers(a)) {
      out += (out.back() == '[' ? "" : " ") + std::to_string(p.Value());
    }
    out += "]";
  }
  return out;
}

// The relay lets a player go from its table before it raises the leave or the disconnect,
// while ServerState's handlers must still find the player where it was; and ServerState's own
// entries (scope entities) must follow the table through moves, an emptied area, a disconnect
// from an area and a reconnect of the same user.
TEST(ReplicationScenario, ServerStateFollowsTheRelaysTableAndItsHandlersSeeTheLeaverListed) {
  std::vector<std::string> seen;  // written by the handlers on the relay thread
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  ASSERT_TRUE(server.OnRelayThread([&](relay::RelayComposition& c) {
    relay::ServerState& state = c.State();
    state.OnPlayerLeftArea.Add([&seen, &state](PlayerId p, multiplayer::AreaId a) {
      const auto& members = state.AreaMembers(a);
      seen.push_back("left " + std::to_string(p.Value()) + " from " + std::to_string(a.Value()) +
                     " listed=" + std::to_string(std::count(members.begin(), members.end(), p)) +
                     " in=" + std::to_string(state.PlayerArea(p) == a));
    });
    state.OnPlayerDisconnected.Add(
        [&seen, &state](PlayerId p, platform::ecs::Entity, platform::transport::DisconnectReason) {
          const auto& connected = state.ConnectedPlayers();
          seen.push_back("disconnected " + std::to_string(p.Value()) + " listed=" +
                         std::to_string(std::count(connected.begin(), connected.end(), p)));
        });
    return true;
  }));
  const auto layoutIs = [&](const std::string& expected) {
    return test_support::WaitFor([&] {
      return server.OnRelayThread([](relay::RelayComposition& c) { return Layout(c); }) == expected;
    });
  };
  const auto disagreement = [&] {
    return server.OnRelayThread([](relay::RelayComposition& c) { return Disagreement(c); });
  };
  const auto id = [](const ScenarioClient& client) { return std::to_string(client.id.Value()); };

  ScenarioClient a, b;
  auto c = std::make_unique<ScenarioClient>();
  const platform::io::Guid cUser = platform::io::Guid::NewGuid();
  ASSERT_TRUE(a.Connect(server.Port(), server.Ticket()));
  ASSERT_TRUE(b.Connect(server.Port(), server.Ticket()));
  ASSERT_TRUE(c->Connect(server.Port(), server.composition.Tickets().Issue(cUser)));
  const PlayerId cId = c->id;
  EXPECT_EQ(disagreement(), "");

  a.Send(AreaRequest(a.id, 1));
  ASSERT_TRUE(layoutIs("1[" + id(a) + "]"));
  b.Send(AreaRequest(b.id, 1));
  ASSERT_TRUE(layoutIs("1[" + id(a) + " " + id(b) + "]"));
  c->Send(AreaRequest(c->id, 2));
  ASSERT_TRUE(layoutIs("1[" + id(a) + " " + id(b) + "] 2[" + id(*c) + "]"));
  EXPECT_EQ(disagreement(), "");

  // A move leaves the old area first.
  b.Send(AreaRequest(b.id, 2));
  ASSERT_TRUE(layoutIs("1[" + id(a) + "] 2[" + id(*c) + " " + id(b) + "]"));
  EXPECT_EQ(disagreement(), "");
  // The last member's leave ends the area, and its scope with it.
  a.Send(AreaRequest(a.id, std::nullopt));
  ASSERT_TRUE(layoutIs("2[" + id(*c) + " " + id(b) + "]"));
  EXPECT_EQ(disagreement(), "");

  // A disconnect from an area, then the same user again: the same PlayerId, a new entry.
  c->Disconnect();
  ASSERT_TRUE(layoutIs("2[" + id(b) + "]"));
  ASSERT_TRUE(test_support::WaitFor([&] {
    return server.OnRelayThread([](relay::RelayComposition& rc) {
      return rc.Relay().ConnectedPlayers().Count();
    }) == 2;
  }));
  EXPECT_EQ(disagreement(), "");
  c = std::make_unique<ScenarioClient>();
  ASSERT_TRUE(c->Connect(server.Port(), server.composition.Tickets().Issue(cUser)));
  EXPECT_EQ(c->id, cId);
  EXPECT_EQ(disagreement(), "");

  b.Disconnect();
  ASSERT_TRUE(layoutIs(""));
  EXPECT_EQ(disagreement(), "");

  EXPECT_EQ(server.OnRelayThread([&](relay::RelayComposition&) { return seen; }),
            (std::vector<std::string>{
                "left " + id(b) + " from 1 listed=1 in=1",
                "left " + id(a) + " from 1 listed=1 in=1",
                "left " + id(*c) + " from 2 listed=1 in=1",
                "disconnected " + id(*c) + " listed=1",
                "left " + id(b) + " from 2 listed=1 in=1",
                "disconnected " + id(b) + " listed=1",
            }));
}

// "[2 3]"
std::string Ids(const auto& players) {
  std::string out = "[";
  for (const PlayerId p : players) out += (out.size() == 1 ? "" : " ") + std::to_string(p.Value());
  return out + "]";
}

// While the world's handlers of a leave and of a disconnect run, they find the leaver listed
// last, the relay's own reads (its table's lists and count) no longer find it; and a handler
// that fails during the leave neither keeps the leaver listed afterwards nor stops the
// disconnect.
TEST(ReplicationScenario, WorldHandlersSeeTheLeaverLastAndAFailingOneLeavesNoListingBehind) {
  std::vector<std::string> seen;  // written by the handlers on the relay thread
  ScenarioServer server;
  ASSERT_NE(server.Port(), 0);
  ASSERT_TRUE(server.OnRelayThread([&](relay::RelayComposition& c) {
    relay::ServerState& state = c.State();
    const relay::ConnectedPlayerTable& table = c.Relay().ConnectedPlayers();
    state.OnPlayerLeftArea.Add([&seen, &state, &table](PlayerId p, multiplayer::AreaId a) {
      seen.push_back("left " + std::to_string(p.Value()) + " " + Ids(state.AreaMembers(a)) +
                     " in=" + std::to_string(state.PlayerArea(p) == a) + " relay " +
                     Ids(*table.Members(a)) +
                     " in=" + std::to_string(table.FindByPlayer(p)->AreaId == a));
      throw std::runtime_error("leave handler failed");
    });
    state.OnPlayerDisconnected.Add([&seen, &state, &table](PlayerId p, platform::ecs::Entity,
                                                           platform::transport::DisconnectReason) {
      seen.push_back("disconnected " + std::to_string(p.Value()) + " " +
                     Ids(state.ConnectedPlayers()) + " relay " + Ids(table.PlayerList()) +
                     " count=" + std::to_string(table.Count()) +
                     " found=" + std::to_string(table.FindByPlayer(p) != nullptr));
    });
    return true;
  }));
  const auto layoutIs = [&](const std::string& expected) {
    return test_support::WaitFor([&] {
      return server.OnRelayThread([](relay::RelayComposition& c) { return Layout(c); }) == expected;
    });
  };
  const auto id = [](const ScenarioClient& client) { return std::to_string(client.id.Value()); };

  auto a = std::make_unique<ScenarioClient>();
  ScenarioClient b, c;
  ASSERT_TRUE(a->Connect(server.Port(), server.Ticket()));
  ASSERT_TRUE(b.Connect(server.Port(), server.Ticket()));
  ASSERT_TRUE(c.Connect(server.Port(), server.Ticket()));
  const std::string gone = id(*a);
  a->Send(AreaRequest(a->id, 1));
  ASSERT_TRUE(layoutIs("1[" + gone + "]"));
  b.Send(AreaRequest(b.id, 1));
  ASSERT_TRUE(layoutIs("1[" + gone + " " + id(b) + "]"));
  c.Send(AreaRequest(c.id, 1));
  ASSERT_TRUE(layoutIs("1[" + gone + " " + id(b) + " " + id(c) + "]"));

  a->Disconnect();
  ASSERT_TRUE(layoutIs("1[" + id(b) + " " + id(c) + "]"));
  const std::string others = id(b) + " " + id(c);
  ASSERT_TRUE(test_support::WaitFor([&] {
    return server.OnRelayThread([&](relay::RelayComposition&) { return seen.size(); }) == 2;
  }));
  EXPECT_EQ(server.OnRelayThread([&](relay::RelayComposition&) { return seen; }),
            (std::vector<std::string>{
                "left " + gone + " [" + others + " " + gone + "] in=1 relay [" + others + "] in=0",
                "disconnected " + gone + " [" + others + " " + gone + "] relay [" + others +
                    "] count=2 found=0",
            }));
  EXPECT_EQ(server.OnRelayThread([](relay::RelayComposition& rc) {
    return Ids(rc.State().ConnectedPlayers()) + " " +
           Ids(rc.State().AreaMembers(multiplayer::AreaId(1)));
  }),
            "[" + others + "] [" + others + "]");
  EXPECT_EQ(server.OnRelayThread([](relay::RelayComposition& rc) { return Disagreement(rc); }), "");
}

}  // namespace
}  // namespace relay_test
