#include <gtest/gtest.h>

#include "ReplicationFixture.h"
#include "platform/logging/CaptureSink.h"

// A connected client that sends what an honest client never would: changes to the server's
// own scope components, deletions in a scope whose component was tampered with, truncated
// replication messages and endless global entities.
namespace relay_test {
namespace {

using multiplayer::ArchetypeId;
using multiplayer::MetadataComponent;
using multiplayer::PlayerScopeComponent;
using V = std::vector<PlayerId>;

platform::io::ByteWriter CreateGlobal(std::uint16_t creator, std::vector<std::int32_t> sequences,
                                      ArchetypeId archetype) {
  platform::io::ByteWriter w;
  w.WriteU8(248);
  NetworkId().Write(w);
  w.WriteI32(static_cast<std::int32_t>(sequences.size()));
  for (const std::int32_t s : sequences) {
    MetadataComponent::Make(NetworkId(PlayerId(creator), s), archetype, PlayerId(creator)).Write(w);
  }
  return w;
}

platform::io::ByteWriter Delete(NetworkId id) {
  platform::io::ByteWriter m;
  multiplayer::replication::WriteDeleteEntity(m, id);
  return m;
}

platform::io::ByteWriter Bytes(std::initializer_list<std::uint8_t> bytes) {
  platform::io::ByteWriter w;
  for (const auto b : bytes) w.WriteU8(b);
  return w;
}

class HostileTest : public ::testing::Test {
 protected:
  explicit HostileTest(
      std::int32_t budget = relay::ServerNetworkedStateSynchronizer::kDefaultGlobalEntityBudget)
      : w(budget) {
    for (std::uint16_t p = 1; p <= 3; ++p) w.Connect(p);
    w.Join(1, 4);
    w.Join(2, 4);
    w.Update();
    w.relay.sent.clear();
  }
  ServerWorld w;
};

// Player 1 sent a delta to PlayerScopeComponent.PlayerId on its own scope entity (it owns it).
// It used to be applied and relayed: every client saw player 1's scope as player 2's, and player
// 2's entities were taken into player 1's scope. The scope components are the server's: the
// delta is refused, the value stays and nothing is relayed.
TEST_F(HostileTest, AClientDeltaToAScopeComponentIsRefused) {
  const auto scope = w.PlayerScope(1);
  platform::io::ByteWriter m;
  m.WriteU8(250);
  m.WriteU8(w.netRegistry.GetNetworkedComponentId<PlayerScopeComponent>().Value());
  w.IdOf(scope).Write(m);
  PlayerScopeComponent forged;
  forged.PlayerId_SetFromGame(PlayerId(2));
  forged.WriteDelta(m);
  const auto before = w.sync.BadInput().Reports();
  w.Receive(1, m);
  EXPECT_EQ(w.wrapped.Read<PlayerScopeComponent>(scope).playerId, PlayerId(1));
  EXPECT_EQ(w.sync.BadInput().Reports(), before + 1);
  w.Update();
  EXPECT_TRUE(w.relay.WithCode(250).empty());

  // Player 2 still cannot create into player 1's scope.
  platform::io::ByteWriter create;
  create.WriteU8(248);
  w.IdOf(scope).Write(create);
  create.WriteI32(1);
  MetadataComponent::Make(NetworkId(PlayerId(2), 1), w.game.monster, PlayerId(2)).Write(create);
  w.Receive(2, create);
  EXPECT_FALSE(w.Find(NetworkId(PlayerId(2), 1)));
}

// Whatever a scope component says, the server's own tables say whose scope an entity is. With
// the component naming another player (2) or no player at all (99), player 1's deletion in its
// own scope used to be forwarded by that value, or to throw (and be lost) for the unknown one;
// player 2's creation into player 1's scope was taken as its own.
TEST_F(HostileTest, AScopesPlayerComesFromTheServersTablesNotItsComponent) {
  for (const std::uint16_t forgedId : {std::uint16_t{2}, std::uint16_t{99}}) {
    w.relay.sent.clear();
    const auto scope = w.PlayerScope(1);
    const auto own = w.Make(w.game.monster, scope, 1);
    const auto ownId = w.IdOf(own);
    w.wrapped.Get<PlayerScopeComponent>(scope).playerId = PlayerId(forgedId);
    w.wrapped.Get<PlayerScopeComponent>(scope).dirtyMask = 0;

    platform::io::ByteWriter create;
    create.WriteU8(248);
    w.IdOf(scope).Write(create);
    create.WriteI32(1);
    MetadataComponent::Make(NetworkId(PlayerId(2), forgedId), w.game.monster, PlayerId(2))
        .Write(create);
    w.Receive(2, create);
    EXPECT_FALSE(w.Find(NetworkId(PlayerId(2), forgedId))) << forgedId;

    EXPECT_NO_THROW(w.Receive(1, Delete(ownId))) << forgedId;
    EXPECT_FALSE(w.wrapped.IsAlive(own)) << forgedId << ": the deletion was lost";
    const auto forwarded = w.relay.WithCode(247);
    ASSERT_EQ(forwarded.size(), 1u) << forgedId;
    EXPECT_EQ(forwarded[0].recipients, V{PlayerId(2)}) << forgedId << ": player 1's area others";
    w.wrapped.Get<PlayerScopeComponent>(scope).playerId = PlayerId(1);
  }
}

// Truncated replication messages used to throw ReadError out of the handler, up to the network
// scheduler's catch-all ("Error executing pending action", at Error, no sender named). They are
// refused on the capped bad-input path, naming the code and the sender.
TEST_F(HostileTest, TruncatedReplicationMessagesAreRefusedAsBadInput) {
  platform::logging::ScopedCapture capture;
  const auto area = w.IdOf(w.AreaScope(4));
  struct Case {
    const char* name;
    platform::io::ByteWriter message;
  };
  std::vector<Case> cases;
  cases.push_back({"250 without a component", Bytes({250})});
  const auto own = w.Make(w.game.monster, w.AreaScope(4), 1);
  platform::io::ByteWriter shortDelta;
  shortDelta.WriteU8(250);
  shortDelta.WriteU8(2);  // HpComponent
  w.IdOf(own).Write(shortDelta);
  shortDelta.WriteU8(1);  // hp flagged, but not there
  cases.push_back({"250 whose field is cut off", std::move(shortDelta)});
  cases.push_back({"247 with half a NetworkId", Bytes({247, 1, 0, 7})});
  cases.push_back({"248 without a scope", Bytes({248, 0, 0})});
  platform::io::ByteWriter shortRecords;
  shortRecords.WriteU8(248);
  area.Write(shortRecords);
  shortRecords.WriteI32(2);
  MetadataComponent::Make(NetworkId(PlayerId(1), 5), w.game.monster, PlayerId(1))
      .Write(shortRecords);
  cases.push_back({"248 with fewer records than counted", std::move(shortRecords)});
  const std::size_t entities = w.wrapped.Count();
  for (auto& c : cases) {
    const auto before = w.sync.BadInput().Reports();
    EXPECT_NO_THROW(w.Receive(1, c.message)) << c.name;
    EXPECT_EQ(w.sync.BadInput().Reports(), before + 1) << c.name;
    EXPECT_EQ(w.wrapped.Count(), entities) << c.name;
  }
  EXPECT_TRUE(w.relay.sent.empty());
  EXPECT_FALSE(capture->Contains("Error executing pending action"));
}

class BudgetTest : public HostileTest {
 protected:
  BudgetTest() : HostileTest(3) {}
};

// Entities a client creates outside any scope outlive it, and there was no limit to them. Each
// creator may hold a budget of live ones; a creation past it is refused whole, and a deletion
// gives room again.
TEST_F(BudgetTest, EntitiesOutsideAnyScopeAreCountedAgainstTheCreatorsBudget) {
  platform::logging::ScopedCapture capture;
  w.Receive(1, CreateGlobal(1, {1, 2}, w.game.monster));
  EXPECT_EQ(w.sync.GlobalEntitiesOf(PlayerId(1)), 2);
  w.Receive(1, CreateGlobal(1, {3, 4}, w.game.monster));  // would be 4
  EXPECT_FALSE(w.Find(NetworkId(PlayerId(1), 3)));
  EXPECT_TRUE(
      capture->Contains("Dropped entity-created message {ScopeId} from {PlayerId}: {Reason}"));
  w.Receive(1, CreateGlobal(1, {3}, w.game.monster));
  EXPECT_TRUE(w.Find(NetworkId(PlayerId(1), 3)));
  w.relay.sent.clear();
  w.Receive(1, CreateGlobal(1, {4}, w.game.monster));
  EXPECT_FALSE(w.Find(NetworkId(PlayerId(1), 4)));
  EXPECT_TRUE(w.relay.WithCode(248).empty()) << "a refused creation is not forwarded";

  // Another player has its own budget; a deletion frees room.
  w.Receive(2, CreateGlobal(2, {1, 2, 3}, w.game.monster));
  EXPECT_EQ(w.sync.GlobalEntitiesOf(PlayerId(2)), 3);
  w.Receive(1, Delete(NetworkId(PlayerId(1), 2)));
  EXPECT_EQ(w.sync.GlobalEntitiesOf(PlayerId(1)), 2);
  w.Receive(1, CreateGlobal(1, {4}, w.game.monster));
  EXPECT_TRUE(w.Find(NetworkId(PlayerId(1), 4)));

  // Entities in a scope do not count: they end with it.
  platform::io::ByteWriter scoped;
  scoped.WriteU8(248);
  w.IdOf(w.PlayerScope(1)).Write(scoped);
  scoped.WriteI32(1);
  MetadataComponent::Make(NetworkId(PlayerId(1), 10), w.game.monster, PlayerId(1)).Write(scoped);
  w.Receive(1, scoped);
  EXPECT_TRUE(w.Find(NetworkId(PlayerId(1), 10)));
  EXPECT_EQ(w.sync.GlobalEntitiesOf(PlayerId(1)), 3);
}

// 500,000 create/delete pairs from one client grew the server by 44.5 MB: every NetworkId left
// an index entry behind. The world's NetworkId index stays at the live entities' size.
TEST_F(HostileTest, CreateDeleteChurnFromAClientLeavesTheWorldFlat) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Information);
  auto* index = w.wrapped.IndexOf(w.wrapped.TypeOf<MetadataComponent>());
  ASSERT_NE(index, nullptr);
  const auto area = w.IdOf(w.AreaScope(4));
  const std::size_t keys = index->KeyCount();
  const std::size_t entities = w.wrapped.Count();
  for (std::int32_t s = 1; s <= 20000; ++s) {
    platform::io::ByteWriter create;
    create.WriteU8(248);
    area.Write(create);
    create.WriteI32(1);
    MetadataComponent::Make(NetworkId(PlayerId(1), s), w.game.monster, PlayerId(1)).Write(create);
    w.Receive(1, create);
    w.Receive(1, Delete(NetworkId(PlayerId(1), s)));
    w.relay.sent.clear();
  }
  EXPECT_EQ(index->KeyCount(), keys);
  EXPECT_EQ(w.wrapped.Count(), entities);
}

}  // namespace
}  // namespace relay_test
