/*
 * Feeds hand-built client messages and direct entity deletions to the server's synchroniser, then
 * checks the world and the recipients of each send. The SyncTest fixture puts players 1 and 2 in
 * area 4 and player 3 alone in area 5, so a send to one area can be told from a global one.
 * CreateMessage turns Record values into a creation message, and Receive hands it over as if the
 * given player had sent it. Creations and deletions are forwarded while they are handled, whereas
 * component deltas wait for the next Update.
 */
#include <gtest/gtest.h>

#include "ReplicationFixture.h"
#include "ReplicationMessageReader.h"
#include "platform/logging/CaptureSink.h"

namespace relay_test {
namespace {

using multiplayer::ArchetypeId;
using multiplayer::MetadataComponent;
using V = std::vector<PlayerId>;

// Creator and sequence together form the entity's NetworkId. The owner is kept apart so that a
// test can forge either one while the other stays valid.
struct Record {
  std::uint16_t creator;
  std::int32_t sequence;
  std::uint8_t archetype;
  std::uint16_t owner;
};

// [248][scope][count][records][hp section for `hpTarget`, when given]
platform::io::ByteWriter CreateMessage(NetworkId scope, const std::vector<Record>& records,
                                       std::optional<NetworkId> hpTarget = std::nullopt,
                                       std::int32_t hp = 0) {
  platform::io::ByteWriter w;
  w.WriteU8(248);
  scope.Write(w);
  w.WriteI32(static_cast<std::int32_t>(records.size()));
  for (const auto& r : records) {
    MetadataComponent::Make(NetworkId(PlayerId(r.creator), r.sequence), ArchetypeId(r.archetype),
                            PlayerId(r.owner))
        .Write(w);
  }
  if (hpTarget) {
    // The 2 is the component id that HpComponent gets from its place in GameNetworkedRegistration.
    // One entry follows, holding the entity id and the value as HpComponent::Serialize writes it,
    // so a change to either must be repeated here.
    w.WriteU8(2);
    w.WriteI32(1);
    hpTarget->Write(w);
    w.WriteI32(hp);
  }
  return w;
}

class SyncTest : public ::testing::Test {
 protected:
  // Update comes before the clear so that whatever the connects and joins left pending is sent and
  // then discarded; each test starts with an empty sent list.
  SyncTest() {
    for (std::uint16_t p = 1; p <= 3; ++p) w.Connect(p);
    w.Join(1, 4);
    w.Join(2, 4);
    w.Join(3, 5);
    w.Update();
    w.relay.sent.clear();
  }
  std::uint8_t monster() const { return w.game.monster.Value(); }
  ServerWorld w;
};

TEST_F(SyncTest, AValidCreationIsForwardedToTheScopeAndAppliedToTheNewEntitiesOnly) {
  // This entity belongs to player 2 but sits in the same area as the sender's, so a wrong scope
  // cannot be the reason why its hit points stay at 0 below.
  const auto foreign = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(2), 1), w.game.monster, PlayerId(2)),
      w.AreaScope(4));
  const auto area = w.IdOf(w.AreaScope(4));
  w.Receive(1, CreateMessage(area, {{1, 7, monster(), 1}}, NetworkId(PlayerId(1), 7), 55));
  const auto created = w.Find(NetworkId(PlayerId(1), 7));
  ASSERT_TRUE(created);
  EXPECT_EQ(w.wrapped.Read<multiplayer::InScopeComponent>(*created).scope, w.AreaScope(4));
  EXPECT_EQ(w.wrapped.Read<HpComponent>(*created).hp, 55);
  EXPECT_FALSE(w.wrapped.Has<multiplayer::LocallyCreatedEntityTag>(*created));
  auto forwarded = w.relay.WithCode(248);
  ASSERT_EQ(forwarded.size(), 1u);
  // Area 4 holds players 1 and 2, and the sender is left out, which leaves player 2.
  EXPECT_EQ(forwarded[0].recipients, V{PlayerId(2)});

  // A body naming an entity the message does not create changes nothing.
  w.relay.sent.clear();
  // Just the hit-point section is ignored: the value 99 never reaches the foreign entity, yet
  // entity 8 is still created.
  w.Receive(1, CreateMessage(area, {{1, 8, monster(), 1}}, w.IdOf(foreign), 99));
  EXPECT_EQ(w.wrapped.Read<HpComponent>(foreign).hp, 0);
  EXPECT_TRUE(w.Find(NetworkId(PlayerId(1), 8)));

  // Global and own-player scopes.
  w.relay.sent.clear();
  // A default NetworkId as scope means global, so the message reaches everyone but its sender, in
  // other areas too, and the new entity carries no InScopeComponent.
  w.Receive(3, CreateMessage(NetworkId(), {{3, 1, monster(), 3}}));
  EXPECT_EQ(w.relay.WithCode(248)[0].recipients, (V{PlayerId(1), PlayerId(2)}));
  EXPECT_FALSE(w.wrapped.Has<multiplayer::InScopeComponent>(*w.Find(NetworkId(PlayerId(3), 1))));
  w.relay.sent.clear();
  // Player 1's own scope is seen by those who share its area, so player 2 is told and player 3 in
  // area 5 is not.
  w.Receive(1, CreateMessage(w.IdOf(w.PlayerScope(1)), {{1, 9, monster(), 1}}));
  EXPECT_EQ(w.relay.WithCode(248)[0].recipients, V{PlayerId(2)});
}

TEST_F(SyncTest, AForgedCreationIsDroppedWholeAndChangesNobodysWorld) {
  platform::logging::ScopedCapture capture;
  const auto monsterEntity = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 50), w.game.monster, PlayerId(1)));
  struct Case {
    const char* name;
    NetworkId scope;
    std::vector<Record> records;
  };
  const NetworkId area4 = w.IdOf(w.AreaScope(4));
  // Each case breaks one rule. Where a valid record 20 stands before a bad record 21, creating
  // entities one by one and stopping at the bad one would leave 20 behind and show up in the
  // entity count.
  const std::vector<Case> cases = {
      {"foreign owner", area4, {{1, 20, monster(), 1}, {1, 21, monster(), 2}}},
      {"foreign creator", area4, {{1, 20, monster(), 1}, {2, 21, monster(), 1}}},
      {"area scope archetype", area4, {{1, 20, monster(), 1}, {1, 21, 0, 1}}},
      {"player scope archetype", area4, {{1, 20, 1, 1}}},
      {"unregistered archetype", area4, {{1, 20, 200, 1}}},
      {"foreign area", w.IdOf(w.AreaScope(5)), {{1, 20, monster(), 1}}},
      {"unknown scope", NetworkId(PlayerId(9), 99), {{1, 20, monster(), 1}}},
      {"not a scope entity", w.IdOf(monsterEntity), {{1, 20, monster(), 1}}},
      {"another player's scope", w.IdOf(w.PlayerScope(2)), {{1, 20, monster(), 1}}},
  };
  // Taken once, before the loop, so an entity left behind by one case also fails the cases after
  // it.
  const std::size_t entities = w.wrapped.Count();
  for (const auto& c : cases) {
    capture->Clear();
    // Every case lists entity 1:20, so the hit-point section always names an entity of its own
    // message and cannot be the cause of the drop.
    w.Receive(1, CreateMessage(c.scope, c.records, NetworkId(PlayerId(1), 20), 5));
    EXPECT_TRUE(w.relay.sent.empty()) << c.name;
    EXPECT_EQ(w.wrapped.Count(), entities) << c.name;
    EXPECT_TRUE(
        capture->Contains("Dropped entity-created message {ScopeId} from {PlayerId}: {Reason}"))
        << c.name;
  }
}

TEST_F(SyncTest, ACreationNamingAnExistingEntityLogsAndCreatesTheOthers) {
  platform::logging::ScopedCapture capture;
  const auto area = w.IdOf(w.AreaScope(4));
  w.Receive(1, CreateMessage(area, {{1, 7, monster(), 1}}));
  // Entity 7 is now a duplicate and 8 is new. Unlike a forged record, a duplicate does not sink
  // the whole message: it is logged and 8 is still created.
  w.Receive(1, CreateMessage(area, {{1, 7, monster(), 1}, {1, 8, monster(), 1}}));
  EXPECT_TRUE(capture->Contains("Received create entity event for already existing entity: {Id}"));
  EXPECT_TRUE(w.Find(NetworkId(PlayerId(1), 8)));
}

TEST_F(SyncTest, DeletionsFollowOwnershipAndAreNotEchoed) {
  platform::logging::ScopedCapture capture;
  const auto area = w.AreaScope(4);
  const auto own = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 1), w.game.monster, PlayerId(1)), area);
  const auto foreign = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(2), 1), w.game.monster, PlayerId(2)), area);
  const auto del = [&](NetworkId id) {
    platform::io::ByteWriter m;
    multiplayer::replication::WriteDeleteEntity(m, id);
    w.Receive(1, m);
  };
  // None of these may be deleted by player 1: an entity of player 2, the server's area scope, and
  // its own player scope. The last shows that ownership alone is not enough, since player 1 owns
  // that scope.
  del(w.IdOf(foreign));
  del(w.IdOf(area));
  del(w.IdOf(w.PlayerScope(1)));
  EXPECT_TRUE(w.relay.sent.empty());
  EXPECT_TRUE(w.wrapped.IsAlive(foreign));
  EXPECT_TRUE(w.wrapped.IsAlive(area));

  const auto ownId = w.IdOf(own);
  del(ownId);
  EXPECT_FALSE(w.wrapped.IsAlive(own));
  const auto forwarded = w.relay.WithCode(247);
  ASSERT_EQ(forwarded.size(), 1u) << "forwarded once, never echoed";
  EXPECT_EQ(forwarded[0].recipients, V{PlayerId(2)});

  w.relay.sent.clear();
  // An id that matches no entity is logged and not passed on to the others.
  del(NetworkId(PlayerId(1), 999));
  EXPECT_TRUE(w.relay.sent.empty());
  EXPECT_TRUE(capture->Contains("Received destroy event for locally non-existent entity: {Id}"));
}

TEST_F(SyncTest, DeltasChangeOnlyTheSendersEntitiesAndReachTheOthersOnTheNextUpdate) {
  const auto area = w.AreaScope(4);
  const auto own = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 1), w.game.monster, PlayerId(1)), area);
  const auto foreign = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(2), 1), w.game.monster, PlayerId(2)), area);
  platform::io::ByteWriter m;
  m.WriteU8(250);
  m.WriteU8(2);
  // Each entry is the entity's id followed by a delta in the form HpComponent::WriteDelta uses:
  // mask 1 for its single field, then the value 40. Both entries travel in one message, so the
  // foreign one must be passed over without losing the sender's own.
  for (auto e : {own, foreign}) {
    w.IdOf(e).Write(m);
    m.WriteU8(1);
    m.WriteI32(40);
  }
  w.Receive(1, m);
  EXPECT_EQ(w.wrapped.Read<HpComponent>(own).hp, 40);
  EXPECT_EQ(w.wrapped.Read<HpComponent>(foreign).hp, 0);
  EXPECT_TRUE(w.relay.sent.empty()) << "a delta is never forwarded by its handler";
  // The received value marked the component dirty, and this update sends it on. Player 1 sent it
  // and player 3 is in another area, so the one recipient is player 2.
  w.Update();
  const auto deltas = w.relay.WithCode(250);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].recipients, V{PlayerId(2)});
}

TEST_F(SyncTest, ServerDeletionsAreAnnouncedToTheWholeScope) {
  const auto inArea = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 1), w.game.monster, PlayerId(1)),
      w.AreaScope(4));
  const auto global = w.Make(w.game.monster, std::nullopt, 0);
  const auto inPlayer = w.Make(w.game.monster, w.PlayerScope(2), 2);
  // The order of these three deletions is the order of the checks on sent[0] to sent[2]. No Update
  // follows, so each announcement has to be sent by the deletion itself.
  w.wrapped.Delete(inArea);
  w.wrapped.Delete(global);
  w.wrapped.Delete(inPlayer);
  const auto sent = w.relay.WithCode(247);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].recipients, (V{PlayerId(1), PlayerId(2)})) << "the owner included";
  EXPECT_EQ(sent[1].recipients, (V{PlayerId(1), PlayerId(2), PlayerId(3)}));
  EXPECT_EQ(sent[2].recipients, (V{PlayerId(1), PlayerId(2)}));
  // One byte of message code plus a NetworkId of two bytes for the creator and four for the
  // sequence: 1 + 2 + 4 = 7.
  EXPECT_EQ(sent[0].bytes.size(), 7u);
}

TEST_F(SyncTest, ADisconnectRemovesThePlayersWorldWithoutDeleteMessages) {
  const auto mine = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 1), w.game.monster, PlayerId(1)),
      w.PlayerScope(1));
  w.Leave(1);
  w.Disconnect(1);
  // Gives a deletion message that was merely postponed the chance to go out before the check that
  // there is none.
  w.Update();
  EXPECT_FALSE(w.wrapped.IsAlive(mine));
  EXPECT_TRUE(w.relay.WithCode(247).empty());
}

TEST_F(SyncTest, AfterDisposeTheCodesReachNoSynchroniserHandler) {
  bool other = false;
  // A second handler on the same code, independent of the synchroniser. It proves that the message
  // is still dispatched after Dispose, so the missing entity is not due to a message that never
  // arrived.
  w.handlers.Add(
      multiplayer::RelayMessageCode::EcsCreateEntity,
      [&](relay::IRelayServerNetworkThreadContext&, const multiplayer::ServerEventHeader&,
          platform::io::ByteReader&) { other = true; });
  w.sync.Dispose();
  w.Receive(1, CreateMessage(NetworkId(), {{1, 7, monster(), 1}}));
  EXPECT_TRUE(other);
  EXPECT_FALSE(w.Find(NetworkId(PlayerId(1), 7)));
  EXPECT_EQ(w.store.RootSystemGroup().Find("Sync"), nullptr);
}

TEST_F(SyncTest, TheSyncGroupRunsItsSystemsInOrder) {
  const auto& group = w.sync.SyncGroup();
  // Three fixed systems, then one delta system for each networked component: ids 0 and 1 come
  // before the game's own, and ids 2 to 4 are the three added by GameNetworkedRegistration.
  ASSERT_EQ(group.Size(), 3u + 5u);
  EXPECT_EQ(group.At(0).Name(), "ServerSendEntityCreatedSystem");
  EXPECT_EQ(group.At(1).Name(), "ServerSendSnapshotSystem");
  EXPECT_EQ(group.At(2).Name(), "ServerTransferOwnershipSystem");
  for (std::size_t i = 0; i < 5; ++i) {
    // The cast is unchecked, so it depends on the size and order tested above: from index 3 on,
    // each system must be a delta system.
    const auto& delta = static_cast<const relay::ServerSendComponentDeltaSystem&>(group.At(3 + i));
    EXPECT_EQ(delta.ComponentId().Value(), i);
  }
  // Index 6 is 3 + 3, hence component id 3, the TransformComponent, which is registered without
  // naming a delivery method.
  EXPECT_EQ(static_cast<const relay::ServerSendComponentDeltaSystem&>(group.At(6)).Delivery(),
            DeliveryMethod::Unreliable);
}

}  // namespace
}  // namespace relay_test
