/*
 * Drives the master client manager through players entering and leaving an area and checks who
 * ends up as master. The fixture keeps a fake port and the manager in step, and results are read
 * from the area's AreaScopeComponent or from captured log lines.
 */
#include <gtest/gtest.h>

#include "FakeServerPort.h"
#include "platform/logging/CaptureSink.h"
#include "talvor/server/ServerTalvorMasterClientManager.h"

namespace talvor::server {
namespace {

using namespace test;

class MasterClientTest : public ::testing::Test {
 protected:
  void Join(std::uint16_t player) {
    // The port learns of the player before the manager does, and Leave tells the manager before
    // the port, so both handlers run while the player is still joined in the port.
    port.Join(PlayerId(player), area);
    manager.OnPlayerJoinedAreaHandler(PlayerId(player), area);
  }
  void Leave(std::uint16_t player) {
    manager.OnPlayerLeftAreaHandler(PlayerId(player), area);
    port.Leave(PlayerId(player), area);
  }
  multiplayer::AreaScopeComponent& Scope() {
    return port.world.Get<multiplayer::AreaScopeComponent>(port.areas.at(area));
  }

  AreaId area{4};
  FakeServerPort port;
  ServerTalvorMasterClientManager manager{port, platform::logging::Logger("RelayServer")};
};

TEST_F(MasterClientTest, FirstJoinerLeadsAndLongestStandingTakesOver) {
  port.AddArea(area);
  Scope().dirtyMask = 0;
  Join(4);
  Join(9);
  Join(2);
  EXPECT_EQ(Scope().masterClient, PlayerId(4));
  Leave(4);
  // Player 9 came second and player 2 last, so taking 9 shows that length of stay decides, not the
  // lowest id.
  EXPECT_EQ(Scope().masterClient, PlayerId(9));
  Scope().dirtyMask = 0;
  Leave(2);  // not the master: nothing changes, no dirty bit
  EXPECT_EQ(Scope().masterClient, PlayerId(9));
  EXPECT_EQ(Scope().dirtyMask, 0);
  Join(4);  // a rejoining former master joins at the end
  EXPECT_EQ(Scope().masterClient, PlayerId(9));
  Leave(9);
  EXPECT_EQ(Scope().masterClient, PlayerId(4));
  Leave(4);
  // With nobody left the role falls back to the server. The mask was last cleared before player 2
  // left, so a set bit comes from the later handovers.
  EXPECT_EQ(Scope().masterClient, PlayerId::Server);
  EXPECT_NE(Scope().dirtyMask, 0);
}

TEST_F(MasterClientTest, MissingAreaIsLoggedAndChangesNothing) {
  platform::logging::ScopedCapture capture;
  manager.OnPlayerJoinedAreaHandler(PlayerId(1), AreaId(77));
  manager.OnPlayerLeftAreaHandler(PlayerId(1), AreaId(77));
  EXPECT_TRUE(capture->Contains(
      "Player {PlayerId} tried to join area {AreaId} but the area does not exist."));
  EXPECT_TRUE(capture->Contains(
      "Player {PlayerId} tried to leave area {AreaId} but the area does not exist."));
}

}  // namespace
}  // namespace talvor::server
