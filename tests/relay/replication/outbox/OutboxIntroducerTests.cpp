#include "relay/replication/outbox/OutboxIntroducer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/ecs/Schema.h"
#include "relay/server/ConnectedPlayerTable.h"

// What introduced entities to each recipient, followed without a world or a transport: the
// peer's ReliableOrdered counts are set by hand, and what the introducer sends is kept.
namespace relay_test::outbox::introducer {
namespace {

using multiplayer::PlayerId;
using platform::ecs::Entity;
using platform::transport::DeliveryMethod;
using relay::Introduction;
using relay::OutboxHold;
using relay::OutboxIntroducer;

class CountingRelay final : public relay::IRelayServer {
 public:
  void KickPlayer(const platform::io::Guid&, std::uint8_t) override {}
  void SendToAll(const std::vector<PlayerId>& targets, const platform::io::ByteWriter& writer,
                 DeliveryMethod) override {
    for (const PlayerId target : targets) {
      sent[target].emplace_back(writer.Data().begin(), writer.Data().end());
    }
  }
  void SendToAllExcept(const std::vector<PlayerId>&, PlayerId, const platform::io::ByteWriter&,
                       DeliveryMethod) override {}
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod) const override {
    return std::nullopt;
  }
  const relay::ConnectedPlayerTable& ConnectedPlayers() const override { return players_; }
  std::optional<platform::transport::SendRoom> QueueRoom(PlayerId player) const override {
    auto it = rooms.find(player);
    if (it == rooms.end()) return std::nullopt;
    return it->second;
  }

  void Counts(PlayerId player, std::uint64_t queued, std::uint64_t delivered) {
    rooms[player] = {.queued = 0,
                     .room = 1u << 20,
                     .limit = 1u << 22,
                     .orderedQueued = queued,
                     .orderedDelivered = delivered};
  }

  std::map<PlayerId, platform::transport::SendRoom> rooms;
  std::map<PlayerId, std::vector<std::vector<std::uint8_t>>> sent;

 private:
  relay::ConnectedPlayerTable players_{0};
};

const PlayerId kNewcomer{1};
const PlayerId kSettled{2};
const Entity kScope{7, 1};
const Entity kCreated{10, 1};
const Entity kKnown{11, 1};

Introduction::EntityList List(std::vector<Entity> entities) {
  return std::make_shared<const std::vector<Entity>>(std::move(entities));
}

struct Introducer {
  CountingRelay relay;
  OutboxHold hold{relay, platform::logging::Logger("RelayServer")};
  OutboxIntroducer introducer{relay, hold};
  platform::ecs::EntityStore store{platform::ecs::SchemaBuilder().Build()};
};

// A creation handed to a peer that has yet to acknowledge it: unreliable records of its entity
// are left out of that recipient's copy (and only of its), and once the peer has delivered it
// the introduction and what it held go.
TEST(OutboxIntroducer, LeavesARecordOutUntilItsCreationIsDelivered) {
  Introducer t;
  // Introductions of a scope that ended go with it: this one lives.
  const Entity scope = t.store.CreateEntity();
  t.relay.Counts(kNewcomer, 5, 5);
  t.introducer.Introduce(kNewcomer, scope, List({kCreated}), false);
  EXPECT_TRUE(t.introducer.Empty()) << "all delivered: nothing to follow";

  t.relay.Counts(kNewcomer, 6, 5);
  t.relay.Counts(kSettled, 6, 6);
  t.introducer.Introduce(kNewcomer, scope, List({kCreated}), false);
  ASSERT_EQ(t.introducer.Count(), 1u);
  EXPECT_EQ(t.hold.Held(kNewcomer), Introduction::OwnCost());
  ASSERT_TRUE(t.introducer.Grew());
  EXPECT_EQ(t.introducer.Grown()[0], kNewcomer);
  t.introducer.ClearGrown();

  // A head byte, then one record per entity.
  const std::vector<std::uint8_t> bytes{0xA0, 0x10, 0x10, 0x11, 0x11};
  const std::vector<relay::OutboxRecord> records{{kCreated, 1}, {kKnown, 3}};
  const relay::OutboxMessage message{bytes, std::nullopt, {scope, records, true}};
  EXPECT_FALSE(
      t.introducer.SendAround(kSettled, std::span(&message, 1), DeliveryMethod::Unreliable))
      << "nothing followed for it: the batch goes as it is";
  ASSERT_TRUE(
      t.introducer.SendAround(kNewcomer, std::span(&message, 1), DeliveryMethod::Unreliable));
  ASSERT_EQ(t.relay.sent[kNewcomer].size(), 1u);
  EXPECT_EQ(t.relay.sent[kNewcomer][0], (std::vector<std::uint8_t>{0xA0, 0x11, 0x11}));
  EXPECT_TRUE(t.introducer.AwaitsArrival(kNewcomer, kCreated, scope));
  EXPECT_FALSE(t.introducer.AwaitsArrival(kNewcomer, kKnown, scope));

  t.introducer.FollowArrivals(t.store);
  EXPECT_EQ(t.introducer.Count(), 1u) << "not delivered yet";
  t.relay.Counts(kNewcomer, 6, 6);
  t.introducer.FollowArrivals(t.store);
  EXPECT_TRUE(t.introducer.Empty());
  EXPECT_EQ(t.hold.Held(kNewcomer), 0u);
  EXPECT_FALSE(t.introducer.AwaitsArrival(kNewcomer, kCreated, scope));
  EXPECT_FALSE(
      t.introducer.SendAround(kNewcomer, std::span(&message, 1), DeliveryMethod::Unreliable));
}

// What a queue still carries is followed until dropped or forgotten, its cost given back.
TEST(OutboxIntroducer, DropsAndForgetsWhatAQueueIntroduced) {
  Introducer t;
  const Entity otherScope{8, 1};
  auto kept = t.introducer.Queued(kNewcomer, kScope, List({kCreated}));
  t.introducer.Queued(kNewcomer, otherScope, List({kKnown}));
  t.introducer.Queued(kSettled, kScope, List({kKnown}));
  ASSERT_EQ(t.introducer.Count(), 3u);
  EXPECT_TRUE(kept->InQueue());
  EXPECT_EQ(t.hold.Held(kNewcomer), 2 * Introduction::OwnCost());
  EXPECT_FALSE(t.introducer.Grew()) << "the queue's entry checks the bounds as it is held";

  t.introducer.DropWhere(kNewcomer, [&](const Introduction& i) { return i.Scope() == otherScope; });
  EXPECT_EQ(t.introducer.Count(kNewcomer), 1u);
  EXPECT_EQ(t.hold.Held(kNewcomer), Introduction::OwnCost());
  EXPECT_TRUE(t.introducer.AwaitsArrival(kNewcomer, kCreated, kScope));
  EXPECT_FALSE(t.introducer.AwaitsArrival(kNewcomer, kKnown, otherScope));

  t.introducer.Forget(kNewcomer);
  EXPECT_EQ(t.introducer.Count(kNewcomer), 0u);
  EXPECT_EQ(t.introducer.Count(), 1u) << "the other recipient's stays";
}

}  // namespace
}  // namespace relay_test::outbox::introducer
