#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ReplicationScenarioClient.h"
#include "ReplicationScenarioServer.h"
#include "platform/transport/NetPeer.h"
#include "relay/replication/ReplicationMessageReader.h"
#include "support/DelayedLink.h"
#include "support/WaitFor.h"

// What the relay holds for a newcomer whose area snapshot leaves in parts while the world moves,
// over real UDP against the relay as the executable composes it. The newcomer's link stops
// carrying the server's datagrams for a while (it acknowledges nothing), as a far or congested
// link does, and then carries them again.
namespace relay_test::held_scenario {
namespace {

using platform::ecs::Entity;

constexpr std::uint16_t kArea = 5;
// Global monsters the server moves or hurts on every update; they leave whole in the global
// snapshot (about 170 KB).
constexpr std::size_t kMovers = 3000;
// About 133 bytes an entity: an area snapshot of about 1.33 MB, which leaves in parts.
constexpr std::size_t kAreaEntities = 10'000;

std::string AreaNote(std::size_t i) {
  return "monster " + std::to_string(i) + std::string(72, '.');
}

// A world of movers and a large area with one member; newcomers join it through links of their
// own.
class HeldWorld {
 public:
  HeldWorld() {
    EXPECT_NE(server.Port(), 0);
    EXPECT_TRUE(member.Connect(server.Port(), server.Ticket()));
    member.Send(AreaRequest(member.id, kArea));
    EXPECT_TRUE(member.WaitFor(249));
    area = server.AreaScope(kArea);
    const auto ids =
        PopulateMonsters(server, kMovers, [](std::size_t) { return std::string("m"); });
    movers = server.OnRelayThread([&](relay::RelayComposition& c) {
      std::vector<Entity> entities;
      for (const NetworkId id : ids) {
        Entity e;
        if (c.EntityManager().TryGetEntityByNetworkId(id, e)) entities.push_back(e);
      }
      return entities;
    });
    EXPECT_EQ(movers.size(), kMovers);
    PopulateMonsters(server, kAreaEntities, AreaNote, area.entity);
  }

  // A newcomer through its own link: it has its global snapshot and the first part of the
  // area's when this returns, and the link then carries nothing from the server.
  struct Newcomer {
    explicit Newcomer(std::uint16_t port) : link(port, std::chrono::milliseconds(0)) {}
    test_support::DelayedLink link;
    ScenarioClient client;
  };
  std::unique_ptr<Newcomer> JoinStuck() {
    auto n = std::make_unique<Newcomer>(server.Port());
    EXPECT_TRUE(n->client.Connect(n->link.Port(), server.Ticket()));
    EXPECT_TRUE(n->client.WaitFor([](const Received& m) {
      return m.Code() == 249 &&
             ReadEntityMessage(m.bytes).scope == multiplayer::replication::kGlobalScope;
    }));
    n->client.Send(AreaRequest(n->client.id, kArea));
    const NetworkId scope = area.id;
    EXPECT_TRUE(n->client.WaitFor([scope](const Received& m) {
      return m.Code() == 249 && ReadEntityMessage(m.bytes).scope == scope;
    }));
    n->link.BlockServerSide(true);
    return n;
  }

  // Moves every mover to x = step, and waits until the member has the update that carries it
  // (one ECS update per step).
  void MoveAll(std::int32_t step) {
    const float x = static_cast<float>(step);
    server.OnRelayThread([&](relay::RelayComposition& c) {
      auto& world = c.World().Wrapped();
      for (const Entity e : movers) world.Get<TransformComponent>(e).Position_Set(x, 0, 0);
      return 0;
    });
    ASSERT_TRUE(member.WaitFor(
        [&](const Received& m) {
          if (m.Code() != 250 || m.bytes[1] != 3 || m.bytes.size() < 2 + 7 + 4) return false;
          float first = 0;
          std::memcpy(&first, m.bytes.data() + 2 + 7, sizeof(first));
          return first == x;
        },
        &memberAt_, memberAt_));
  }

  // Sets every mover's hit points to `hp` and waits until the update that relays it has been
  // held for (or sent to) everyone: the member has it.
  void HurtAll(std::int32_t hp) {
    server.OnRelayThread([&](relay::RelayComposition& c) {
      auto& world = c.World().Wrapped();
      for (const Entity e : movers) world.Get<HpComponent>(e).Hp_SetFromGame(hp);
      return 0;
    });
    ASSERT_TRUE(member.WaitFor(
        [&](const Received& m) {
          if (m.Code() != 250 || m.bytes[1] != 2 || m.bytes.size() < 2 + 7 + 4) return false;
          std::int32_t first = 0;
          std::memcpy(&first, m.bytes.data() + 2 + 7, sizeof(first));
          return first == hp;
        },
        &memberAt_, memberAt_));
  }

  bool Connected(PlayerId player) {
    return server.OnRelayThread([player](relay::RelayComposition& c) {
      return c.Relay().ConnectedPlayers().FindByPlayer(player) != nullptr;
    });
  }
  // The entities of the area snapshot's parts the client has.
  std::size_t AreaEntitiesAt(const ScenarioClient& client) const {
    std::set<NetworkId> seen;
    for (const auto& m : client.All()) {
      if (m.Code() != 249) continue;
      const auto message = ReadEntityMessage(m.bytes);
      if (message.scope != area.id) continue;
      for (const auto& r : message.records) seen.insert(r.Id());
    }
    return seen.size();
  }
  bool WaitForWholeArea(const ScenarioClient& client) {
    return test_support::WaitFor([&] { return AreaEntitiesAt(client) >= kAreaEntities + 1; },
                                 std::chrono::seconds(60));
  }

  ScenarioServer server;
  ScenarioClient member;
  ScenarioServer::Scope area;
  std::vector<Entity> movers;

 private:
  std::size_t memberAt_ = 0;
};

// Every update moves 3,000 entities the newcomer has (57 KB of unreliable deltas) while its area
// snapshot cannot leave: the relay used to hold every one of them behind the snapshot and ended
// the newcomer (reason 7) once they passed 8 MiB, after about 150 updates. Unreliable deltas
// now leave at once; the newcomer keeps its connection, gets the whole area once its link
// carries again, and the deltas after it.
TEST(HeldReplicationScenario, ANewcomerIsNeverEndedForUnreliableDeltasThatWaitBehindItsSnapshot) {
  HeldWorld world;
  auto newcomer = world.JoinStuck();
  for (std::int32_t step = 1; step <= 220; ++step) {
    world.MoveAll(step);
    ASSERT_TRUE(world.Connected(newcomer->client.id)) << "ended after " << step << " updates";
  }
  // Only the area stream waits; no delta was held.
  EXPECT_EQ(world.server.OutboxCount(), 1u);
  newcomer->link.BlockServerSide(false);
  ASSERT_TRUE(world.WaitForWholeArea(newcomer->client))
      << "area entities: " << world.AreaEntitiesAt(newcomer->client);
  world.MoveAll(1000);
  ASSERT_TRUE(newcomer->client.WaitFor([](const Received& m) {
    float first = 0;
    if (m.Code() != 250 || m.bytes[1] != 3 || m.bytes.size() < 13) return false;
    std::memcpy(&first, m.bytes.data() + 9, sizeof(first));
    return first == 1000.0f;
  }));
  EXPECT_FALSE(newcomer->client.Disconnected());
  EXPECT_TRUE(world.Connected(newcomer->client.id));
}

// Reliable deltas (hit points, 33 KB an update) wait behind the stuck snapshot up to just under
// the 8 MiB bound. Queued at the peer all at once when the snapshot has left, as they used to
// be, they cost more than the peer's whole queued bound and the transport ended the newcomer
// ("queued budget exceeded"); they now leave as the peer's queue drains, and every one of them
// arrives, in order.
TEST(HeldReplicationScenario, HeldMessagesLeaveAsThePeersQueueHasRoom) {
  HeldWorld world;
  auto newcomer = world.JoinStuck();
  const std::size_t message = 2 + kMovers * (6 + 1 + 4);
  const auto room = world.server.OnRelayThread([&](relay::RelayComposition& c) {
    return c.Relay().QueueRoom(newcomer->client.id).value_or(platform::transport::SendRoom{});
  });
  ASSERT_GT(room.limit, 0u);
  const std::size_t cost =
      platform::transport::NetPeer::QueuedCost(message, DeliveryMethod::ReliableOrdered);
  // Just more than the peer's bound once queued, within the outbox's with its entries' cost.
  const std::size_t count = room.limit / cost + 1;
  ASSERT_LE(count * (message + 96), room.limit);
  for (std::size_t i = 1; i <= count; ++i) {
    world.HurtAll(static_cast<std::int32_t>(i));
    ASSERT_TRUE(world.Connected(newcomer->client.id)) << "ended after " << i << " updates";
  }
  ASSERT_EQ(world.server.OutboxCount(), 1u + count);
  newcomer->link.BlockServerSide(false);
  ASSERT_TRUE(world.WaitForWholeArea(newcomer->client))
      << "area entities: " << world.AreaEntitiesAt(newcomer->client)
      << "; disconnected: " << newcomer->client.Disconnected();
  const auto last = static_cast<std::int32_t>(count);
  ASSERT_TRUE(newcomer->client.WaitFor(
      [last](const Received& m) {
        std::int32_t first = 0;
        if (m.Code() != 250 || m.bytes[1] != 2 || m.bytes.size() < 13) return false;
        std::memcpy(&first, m.bytes.data() + 9, sizeof(first));
        return first == last;
      },
      nullptr, 0))
      << "disconnected: " << newcomer->client.Disconnected();
  std::int32_t expected = 1;
  for (const auto& m : newcomer->client.All()) {
    if (m.Code() != 250 || m.bytes[1] != 2) continue;
    std::int32_t first = 0;
    std::memcpy(&first, m.bytes.data() + 9, sizeof(first));
    EXPECT_EQ(first, expected++);
  }
  EXPECT_EQ(expected, last + 1);
  EXPECT_FALSE(newcomer->client.Disconnected());
  EXPECT_TRUE(test_support::WaitFor([&] { return world.server.OutboxCount() == 0; }));
}

// Two stuck newcomers hold hit-point deltas behind their snapshots; the server-wide bound
// (scaled down here to 1 MiB) is passed once both hold about 0.5 MiB. The one that holds the
// most (it was stuck first) is ended; the other keeps its connection and, once its link
// carries again, gets its whole area and every delta held for it, in order. What a held
// message costs counts its entry as well as its bytes.
TEST(HeldReplicationScenario,
     ReplicationHeldForAllRecipientsIsBoundedAndTheLargestHolderGoesFirst) {
  HeldWorld world;
  constexpr std::size_t kTotal = 1u << 20;
  world.server.OnRelayThread([](relay::RelayComposition& c) {
    c.State().Outbox().SetLimits({relay::ReplicationOutbox::kHeldBytesLimit, kTotal});
    return 0;
  });
  auto first = world.JoinStuck();
  std::int32_t hp = 0;
  for (int i = 0; i < 8; ++i) world.HurtAll(++hp);
  auto second = world.JoinStuck();
  const std::int32_t secondFrom = hp + 1;
  const std::size_t message = 2 + kMovers * (6 + 1 + 4);
  while (world.Connected(first->client.id) && hp < 40) world.HurtAll(++hp);
  ASSERT_FALSE(world.Connected(first->client.id)) << "the largest holder was not ended";
  ASSERT_TRUE(world.Connected(second->client.id));
  // Each held entry costs its own size besides its message's bytes, and each introduction its
  // own (hit points are reliable: nothing is noted).
  struct Held {
    std::size_t total = 0, second = 0, counted = 0, hurt = 0;
  };
  const Held held = world.server.OnRelayThread([&](relay::RelayComposition& c) {
    const auto& outbox = c.State().Outbox();
    Held h{outbox.HeldBytes(), outbox.HeldBytes(second->client.id)};
    h.counted = outbox.Introductions(second->client.id) * relay::Introduction::OwnCost();
    for (const auto& e : *outbox.QueueOf(second->client.id)) {
      h.counted += relay::ReplicationOutbox::kHeldEntryCost + (e.bytes ? e.bytes->size() : 0);
      h.hurt += e.bytes && e.bytes->size() == message ? 1 : 0;
    }
    return h;
  });
  EXPECT_LE(held.total, kTotal);
  EXPECT_EQ(held.second, held.counted);
  EXPECT_EQ(held.hurt, static_cast<std::size_t>(hp - secondFrom + 1));

  second->link.BlockServerSide(false);
  ASSERT_TRUE(world.WaitForWholeArea(second->client))
      << "area entities: " << world.AreaEntitiesAt(second->client);
  const std::int32_t last = hp;
  ASSERT_TRUE(second->client.WaitFor([last](const Received& m) {
    std::int32_t value = 0;
    if (m.Code() != 250 || m.bytes[1] != 2 || m.bytes.size() < 13) return false;
    std::memcpy(&value, m.bytes.data() + 9, sizeof(value));
    return value == last;
  }));
  std::int32_t expected = secondFrom;
  for (const auto& m : second->client.All()) {
    if (m.Code() != 250 || m.bytes[1] != 2) continue;
    std::int32_t value = 0;
    std::memcpy(&value, m.bytes.data() + 9, sizeof(value));
    EXPECT_EQ(value, expected++);
  }
  EXPECT_FALSE(second->client.Disconnected());
  EXPECT_TRUE(test_support::WaitFor([&] { return world.server.OutboxCount() == 0; }));
  EXPECT_EQ(world.server.OnRelayThread(
                [](relay::RelayComposition& c) { return c.State().Outbox().HeldBytes(); }),
            0u);
}

// A player that acknowledges nothing while a client creates entity after entity in their area:
// each creation introduces its entity to that player until it arrives, which never happens.
// What that holds counts against the player's bound (scaled down here to 64 KiB), so the player
// is ended with a reason once past it instead of being followed without end; the creator stays.
TEST(HeldReplicationScenario, WhatCreationsIntroduceToAPlayerThatNeverAcknowledgesIsBounded) {
  ScenarioServer server;
  constexpr std::size_t kBound = 64u << 10;
  server.OnRelayThread([](relay::RelayComposition& c) {
    c.State().Outbox().SetLimits({kBound, relay::OutboxHold::kTotalLimit});
    return 0;
  });
  ScenarioClient creator;
  ASSERT_TRUE(creator.Connect(server.Port(), server.Ticket()));
  creator.Send(AreaRequest(creator.id, kArea));
  ASSERT_TRUE(creator.WaitFor(249));
  const NetworkId area = server.AreaScope(kArea).id;
  test_support::DelayedLink link(server.Port(), std::chrono::milliseconds(0));
  ScenarioClient stuck;
  ASSERT_TRUE(stuck.Connect(link.Port(), server.Ticket()));
  stuck.Send(AreaRequest(stuck.id, kArea));
  ASSERT_TRUE(stuck.WaitFor([area](const Received& m) {
    return m.Code() == 249 && ReadEntityMessage(m.bytes).scope == area;
  }));
  link.BlockServerSide(true);
  const PlayerId id = stuck.id;
  const auto connected = [&](PlayerId player) {
    return server.OnRelayThread([player](relay::RelayComposition& c) {
      return c.Relay().ConnectedPlayers().FindByPlayer(player) != nullptr;
    });
  };
  // Far more than the bound's worth of introductions, one entity a message.
  const std::size_t creations = 4 * kBound / relay::Introduction::OwnCost();
  for (std::size_t i = 0; i < creations; ++i) {
    creator.Send(CreateMessage(
        area, {MetadataComponent::Make(NetworkId(creator.id, 1000 + static_cast<std::int32_t>(i)),
                                       server.game.archetypes.monster, creator.id)}));
  }
  EXPECT_TRUE(test_support::WaitFor([&] { return !connected(id); }, std::chrono::seconds(30)))
      << "the player that acknowledges nothing was kept";
  EXPECT_TRUE(connected(creator.id));
  EXPECT_LE(server.OnRelayThread(
                [](relay::RelayComposition& c) { return c.State().Outbox().HeldBytes(); }),
            kBound);
}

}  // namespace
}  // namespace relay_test::held_scenario
