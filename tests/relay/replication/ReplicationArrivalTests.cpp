/*
 * Drives a ServerWorld through connects, joins and leaves, runs Update, and reads the recorded
 * messages by their code: 248 for creations, 249 for snapshots, 247 for deletions and 246 for
 * ownership changes. Relay events change the server's tables at once, while the resulting messages
 * are expected after the next Update. Tests clear relay.sent between phases so that setup traffic
 * does not count in the later checks.
 */
#include <gtest/gtest.h>

#include "ReplicationFixture.h"
#include "ReplicationMessageReader.h"
#include "platform/logging/CaptureSink.h"

namespace relay_test {
namespace {

using multiplayer::MetadataComponent;
using V = std::vector<PlayerId>;

// Keeps the send order, so comparing the result checks the sequence as well as the content. Code
// 250, the component deltas, and messages that reach nobody are left out.
std::vector<std::uint8_t> Codes(const ServerWorld& w) {
  std::vector<std::uint8_t> codes;
  for (const auto& m : w.relay.sent) {
    if (!m.recipients.empty() && m.Code() != 250) codes.push_back(m.Code());
  }
  return codes;
}

TEST(ReplicationArrival, ANewcomerGetsTheCreationOfItsScopeThenTheGlobalSnapshot) {
  ServerWorld w;
  w.Connect(1);
  w.Update();
  // The first player: only the announcement of its own scope entity (an empty global
  // snapshot is not sent).
  ASSERT_EQ(Codes(w), std::vector<std::uint8_t>{248});
  auto created = ReadEntityMessage(w.relay.sent[0].bytes);
  // A default NetworkId as the scope means the records lie outside any scope.
  EXPECT_EQ(created.scope, NetworkId());
  ASSERT_EQ(created.records.size(), 1u);
  EXPECT_EQ(created.records[0].Id(), w.IdOf(w.PlayerScope(1)));
  EXPECT_EQ(created.records[0].Owner(), PlayerId(1));
  EXPECT_EQ(w.relay.sent[0].recipients, V{PlayerId(1)});

  w.relay.sent.clear();
  w.Connect(2);
  w.Connect(3);
  w.Update();
  // Both newcomers arrived before the same update, so their scope entities share one creation
  // message, and each then gets a snapshot of its own.
  ASSERT_EQ(Codes(w), (std::vector<std::uint8_t>{248, 249, 249}));
  const auto sent = w.relay.WithCode(248)[0];
  EXPECT_EQ(sent.recipients, (V{PlayerId(1), PlayerId(2), PlayerId(3)}));
  EXPECT_EQ(ReadEntityMessage(sent.bytes).records.size(), 2u) << "both new scope entities";
  const auto snapshots = w.relay.WithCode(249);
  EXPECT_EQ(snapshots[0].recipients, V{PlayerId(2)});
  EXPECT_EQ(snapshots[1].recipients, V{PlayerId(3)});
  EXPECT_EQ(snapshots[0].bytes, snapshots[1].bytes) << "written once";
  const auto global = ReadEntityMessage(snapshots[0].bytes);
  // The scopes of players 2 and 3 were in the creation message just sent to them. Repeating them
  // here would announce the same entities twice.
  ASSERT_EQ(global.records.size(), 1u) << "the announced scope of player 1 only";
  EXPECT_EQ(global.records[0].Id(), w.IdOf(w.PlayerScope(1)));
}

TEST(ReplicationArrival, AJoinerGetsTheAreaSnapshotScopeFirstAndOthersGetItsPlayerScope) {
  ServerWorld w;
  w.Connect(1);
  w.Join(1, 6);
  w.Update();
  const auto monster = w.Make(w.game.monster, w.AreaScope(6), 0);
  // Lies in player 1's own scope, so it must not appear among the records of the area snapshot.
  const auto mine = w.Make(w.game.monster, w.PlayerScope(1), 1);
  w.Update();
  w.Connect(2);
  w.Update();
  w.relay.sent.clear();

  // Made but not yet announced when player 2 joins. It must reach player 2 through the creation
  // message and stay out of the snapshot, which holds only what was announced earlier.
  const auto fresh = w.Make(w.game.monster, w.AreaScope(6), 0);
  w.Join(2, 6);
  w.Update();
  ASSERT_EQ(Codes(w), (std::vector<std::uint8_t>{248, 249, 249}));
  const auto created = w.relay.WithCode(248)[0];
  EXPECT_EQ(created.recipients, (V{PlayerId(1), PlayerId(2)}));
  EXPECT_EQ(ReadEntityMessage(created.bytes).scope, w.IdOf(w.AreaScope(6)));
  EXPECT_EQ(ReadEntityMessage(created.bytes).records[0].Id(), w.IdOf(fresh));

  const auto snapshots = w.relay.WithCode(249);
  EXPECT_EQ(snapshots[0].recipients, V{PlayerId(2)});
  const auto area = ReadEntityMessage(snapshots[0].bytes);
  EXPECT_EQ(area.scope, w.IdOf(w.AreaScope(6)));
  ASSERT_EQ(area.records.size(), 2u) << "the scope entity and the announced monster";
  EXPECT_EQ(area.records[0].Id(), w.IdOf(w.AreaScope(6)));
  EXPECT_EQ(area.records[1].Id(), w.IdOf(monster));

  EXPECT_EQ(snapshots[1].recipients, V{PlayerId(1)});
  const auto playerScope = ReadEntityMessage(snapshots[1].bytes);
  EXPECT_EQ(playerScope.scope, w.IdOf(w.PlayerScope(2)));
  EXPECT_TRUE(playerScope.records.empty());
  (void)mine;
}

TEST(ReplicationArrival, PendingNewcomersWhoLeaveFirstGetNothingAndADoubleJoinIsRefused) {
  platform::logging::ScopedCapture capture;
  ServerWorld w;
  w.Connect(1);
  w.Update();
  w.relay.sent.clear();
  // All four events fall between two updates, so the snapshots that the connect and the join made
  // pending must be withdrawn by the leave and the disconnect.
  w.Connect(2);
  w.Join(2, 4);
  w.Leave(2);
  w.Disconnect(2);
  w.Update();
  EXPECT_TRUE(w.relay.WithCode(249).empty());

  w.Connect(3);
  w.Join(3, 4);
  // Raised on the event itself, because the fixture's Join also changes the relay's table. The
  // handler thus sees a second join from a player who is already in area 4.
  EXPECT_THROW(w.relay.OnPlayerJoinedArea.Raise(w.context, PlayerId(3), AreaId(4)),
               std::logic_error);
}

TEST(ReplicationArrival, APendingBatchWithoutItsEntryIsDroppedWithAnErrorOnce) {
  platform::logging::ScopedCapture capture;
  ServerWorld w;
  w.Connect(1);
  w.Update();
  // Events that name a player and an area ServerState does not know.
  w.state.OnPlayerConnected.Raise(PlayerId(42), platform::ecs::Entity{});
  // Player 1 is known here and only the area is not, so this reaches the area's own check rather
  // than the one for players.
  w.state.OnPlayerJoinedArea.Raise(PlayerId(1), AreaId(99));
  w.Connect(2);
  EXPECT_NO_THROW(w.Update());
  EXPECT_TRUE(
      capture->Contains("Dropping pending snapshot of {PlayerId}: the player has no entry"));
  EXPECT_TRUE(
      capture->Contains("Dropping pending snapshot of area {AreaId}: the area has no entry"));
  const auto snapshots = w.relay.WithCode(249);
  ASSERT_EQ(snapshots.size(), 1u) << "the known newcomer is still served";
  EXPECT_EQ(snapshots[0].recipients, V{PlayerId(2)});
  // The dropped batch must not stay queued, or the error would come back on every update.
  capture->Clear();
  w.Update();
  EXPECT_FALSE(
      capture->Contains("Dropping pending snapshot of {PlayerId}: the player has no entry"));
}

TEST(ReplicationOwnership, ALeaversEntitiesGoToTheFirstRemainingMember) {
  ServerWorld w;
  for (std::uint16_t p = 1; p <= 3; ++p) {
    // Joining in the order 1, 2, 3 makes player 2 the first remaining member once player 1 leaves.
    w.Connect(p);
    w.Join(p, 9);
  }
  w.Update();
  const auto area = w.AreaScope(9);
  // The five entities cover the cases of a leave: two monsters of player 1 that change owner, a
  // hero that keeps its owner and is deleted, a monster of player 3 that is not touched, and one
  // of player 1 outside the area that stays with player 1. A NetworkId here is the creator plus a
  // sequence number.
  const auto a = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 1), w.game.monster, PlayerId(1)), area);
  const auto b = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 2), w.game.monster, PlayerId(1)), area);
  const auto hero = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 3), w.game.hero, PlayerId(1)), area);
  const auto others = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(3), 1), w.game.monster, PlayerId(3)), area);
  const auto global = w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 4), w.game.monster, PlayerId(1)));
  w.relay.sent.clear();

  w.Leave(1);
  EXPECT_EQ(w.wrapped.Read<MetadataComponent>(a).Owner(), PlayerId(2)) << "changed at once";
  // The hero is still alive at this point; its deletion waits for the update.
  EXPECT_EQ(w.wrapped.Read<MetadataComponent>(hero).Owner(), PlayerId(1));
  EXPECT_EQ(w.wrapped.Read<MetadataComponent>(others).Owner(), PlayerId(3));
  EXPECT_EQ(w.wrapped.Read<MetadataComponent>(global).Owner(), PlayerId(1));
  w.Update();
  const auto transfer = w.relay.WithCode(246);
  ASSERT_EQ(transfer.size(), 1u);
  EXPECT_EQ(transfer[0].recipients, (V{PlayerId(2), PlayerId(3)}));
  platform::io::ByteWriter expected;
  // One message carries both ids, in creation order. Comparing bytes also proves that the hero and
  // the unscoped monster are not in it.
  multiplayer::replication::WriteChangeOwnership(expected, PlayerId(2),
                                                 std::vector<NetworkId>{w.IdOf(a), w.IdOf(b)});
  EXPECT_EQ(transfer[0].bytes,
            std::vector<std::uint8_t>(expected.Data().begin(), expected.Data().end()));
  EXPECT_FALSE(w.wrapped.IsAlive(hero));
  const auto deleted = w.relay.WithCode(247);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].recipients, (V{PlayerId(2), PlayerId(3)}));
  // The ownership message leaves before the deletion.
  std::size_t at246 = 0, at247 = 0;
  for (std::size_t i = 0; i < w.relay.sent.size(); ++i) {
    if (w.relay.sent[i].Code() == 246) at246 = i;
    if (w.relay.sent[i].Code() == 247) at247 = i;
  }
  EXPECT_LT(at246, at247);
}

TEST(ReplicationOwnership, AnAreaGoneBeforeTheUpdateIsSkippedAndAReusedSlotIsNeverDeleted) {
  ServerWorld w;
  w.Connect(1);
  w.Connect(2);
  w.Join(1, 9);
  w.Join(2, 9);
  w.Update();
  // Player 1's leave makes this hero due for deletion at the next update, but the whole area ends
  // before that update runs.
  w.manager.CreateRemoteNetworkedEntity(
      MetadataComponent::Make(NetworkId(PlayerId(1), 1), w.game.hero, PlayerId(1)), w.AreaScope(9));
  w.Leave(1);
  w.Leave(2);  // the area and its whole scope go
  // If this entity takes a slot freed by the area's scope, a deletion still pending for the old
  // hero must not hit it.
  const auto reuse = w.wrapped.CreateEntity();
  w.relay.sent.clear();
  EXPECT_NO_THROW(w.Update());
  EXPECT_TRUE(w.wrapped.IsAlive(reuse));
  EXPECT_TRUE(w.relay.WithCode(246).empty());
  EXPECT_TRUE(w.relay.WithCode(247).empty());
}

}  // namespace
}  // namespace relay_test
