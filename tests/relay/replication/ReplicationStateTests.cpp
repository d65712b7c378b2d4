/*
 * Checks how the server's replication scopes and scoped sends follow players as they connect, join
 * areas, leave and disconnect. The tests drive a ServerWorld through Connect, Join, Leave and
 * Disconnect, then read the state's player and area tables, the entities in the wrapped store, or
 * the recipients recorded in relay.sent. Log templates are matched as literal text, so rewording a
 * message on the server side breaks a test here. The last test raises relay events by hand to pin
 * down when a connect made on another thread takes effect.
 */
#include <gtest/gtest.h>

#include "ReplicationFixture.h"
#include "ReplicationMessageReader.h"
#include "platform/logging/CaptureSink.h"

namespace relay_test {
namespace {

using multiplayer::AreaScopeComponent;
using multiplayer::PlayerScopeComponent;

TEST(ReplicationState, ScopesFollowConnectJoinLeaveAndDisconnect) {
  ServerWorld w;
  std::vector<std::string> events;
  // The handler looks at the member list while the event is running, so listed=1 means that the
  // leaving player is still listed when handlers are called.
  w.state.OnPlayerLeftArea.Add([&](PlayerId p, AreaId a) {
    const auto& members = w.state.AreaMembers(a);
    events.push_back("left " + p.ToString() +
                     " listed=" + std::to_string(std::count(members.begin(), members.end(), p)));
  });
  w.state.OnPlayerDisconnected.Add(
      [&](PlayerId p, platform::ecs::Entity scope, platform::transport::DisconnectReason) {
        // Asks whether the scope entity exists during the event. It must still be alive here and
        // gone once Disconnect returns, so handlers can read it one last time.
        events.push_back("disconnected " + p.ToString() +
                         " alive=" + std::to_string(w.wrapped.IsAlive(scope)));
      });
  w.Connect(1);
  w.Connect(2);
  const auto p1 = w.PlayerScope(1);
  EXPECT_EQ(w.wrapped.Read<PlayerScopeComponent>(p1).playerId, PlayerId(1));
  EXPECT_EQ(w.wrapped.Read<PlayerScopeComponent>(p1).dirtyMask, 1);
  EXPECT_EQ(w.wrapped.Read<multiplayer::MetadataComponent>(p1).Owner(), PlayerId(1));
  w.Join(1, 5);
  w.Join(2, 5);
  const auto area = w.AreaScope(5);
  EXPECT_EQ(w.wrapped.Read<AreaScopeComponent>(area).areaId, AreaId(5));
  EXPECT_EQ(w.wrapped.Read<multiplayer::MetadataComponent>(area).Owner(), PlayerId::Server);
  const auto inArea = w.Make(w.game.monster, area, 1);
  const auto inPlayer = w.Make(w.game.monster, p1, 1);
  // Drops the traffic of the setup, so the closing check for code 247 covers just the leaves and
  // the disconnect.
  w.relay.sent.clear();

  w.Leave(1);
  w.Disconnect(1);
  EXPECT_EQ(events, (std::vector<std::string>{"left PlayerId[1] listed=1",
                                              "disconnected PlayerId[1] alive=1"}));
  EXPECT_FALSE(w.wrapped.IsAlive(p1));
  EXPECT_FALSE(w.wrapped.IsAlive(inPlayer));
  EXPECT_EQ(w.state.ConnectedPlayers(), std::vector<PlayerId>{PlayerId(2)});

  // Player 2 is the last member of area 5, so this leave ends the area: its table entry, its scope
  // entity and the monster inside it go together.
  w.Leave(2);
  EXPECT_FALSE(w.state.Areas().contains(AreaId(5)));
  EXPECT_FALSE(w.wrapped.IsAlive(area));
  EXPECT_FALSE(w.wrapped.IsAlive(inArea));
  EXPECT_TRUE(w.relay.WithCode(247).empty()) << "scope deletions are never announced";
}

TEST(ReplicationState, DisconnectWhileStillInAnAreaLeavesItFirst) {
  ServerWorld w;
  w.Connect(1);
  w.Connect(2);
  w.Join(1, 3);
  w.Join(2, 3);
  // There is no Leave(1) before this, so the disconnect alone has to take player 1 out of area 3.
  w.Disconnect(1);
  EXPECT_EQ(w.state.AreaMembers(AreaId(3)), std::vector<PlayerId>{PlayerId(2)});
  EXPECT_FALSE(w.state.Players().contains(PlayerId(1)));
}

TEST(ReplicationState, ScopedSendsReachTheirScopeAndWarnAsDocumented) {
  platform::logging::ScopedCapture capture;
  ServerWorld w;
  w.Connect(1);
  w.Connect(2);
  w.Connect(3);
  w.Join(1, 7);
  w.Join(2, 7);
  platform::io::ByteWriter msg;
  msg.WriteU8(42);
  const auto last = [&] { return w.relay.sent.back().recipients; };
  using V = std::vector<PlayerId>;

  // The server's own sends are no player missing from the list: no Warning; a player id that
  // is not connected still gets it. Both go to everyone.
  for (const PlayerId sender : {PlayerId::Server, PlayerId(9)}) {
    // The order of the two senders matters because the capture accumulates: the server's pass must
    // find 0 warnings before player 9 adds the 1 expected of it.
    w.state.SendToGlobalOthers(sender, msg, DeliveryMethod::ReliableOrdered);
    EXPECT_EQ(last(), (V{PlayerId(1), PlayerId(2), PlayerId(3)}));
    EXPECT_EQ(capture->WithTemplate("Peer ID not found for {PlayerId}, sending to all").size(),
              sender == PlayerId::Server ? 0u : 1u)
        << sender.ToString();
  }
  // Player 3 is connected but in no area, so there is nobody to leave out and both members of area
  // 7 get the message.
  w.state.SendToAreaOthers(AreaId(7), PlayerId(3), msg, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(last(), (V{PlayerId(1), PlayerId(2)}));
  EXPECT_TRUE(capture->Contains("Player ID {PlayerId} not found in area {AreaId}, sending to all"));
  w.state.SendToPlayerAreaAll(PlayerId(2), msg, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(last(), (V{PlayerId(1), PlayerId(2)}));
  w.state.SendToPlayerAreaOthers(PlayerId(2), msg, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(last(), (V{PlayerId(1)}));

  // Compares the number of sends, since last() would go on showing the previous recipients if
  // nothing was sent.
  const auto before = w.relay.sent.size();
  w.state.SendToPlayerAreaAllExcept(PlayerId(3), PlayerId(1), msg, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(w.relay.sent.size(), before);
  EXPECT_TRUE(capture->Contains("Player {PlayerId} is not in any area, not sending"));
  // An unknown area or player throws, while a known player without an area, as above, just logs
  // and sends nothing.
  EXPECT_THROW(
      w.state.SendToAreaOthers(AreaId(9), PlayerId(1), msg, DeliveryMethod::ReliableOrdered),
      std::out_of_range);
  EXPECT_THROW(w.state.SendToPlayerAreaAll(PlayerId(9), msg, DeliveryMethod::ReliableOrdered),
               std::out_of_range);
}

TEST(ReplicationState, EventsFromAnotherThreadWaitForTheRelayThread) {
  ServerWorld w;
  w.relay.OnServerStarting.Raise(std::stop_token{});
  // Joining before the check means that Connect has finished, so the empty list shows that the
  // event was held back and not that the thread was slow.
  std::thread([&] { w.Connect(4); }).join();
  EXPECT_TRUE(w.state.ConnectedPlayers().empty());
  w.relay.OnServerUpdate.Raise(w.context);
  EXPECT_EQ(w.state.ConnectedPlayers(), std::vector<PlayerId>{PlayerId(4)});
}

}  // namespace
}  // namespace relay_test
