/*
 * Pins down the local debug SDK, which answers without a sidecar. The tests cover when it delivers
 * its fixed game server to the watch callback, how its in-memory lists refuse bad calls, and how a
 * shutdown becomes a process exit. Randomness, delays and exits are passed in as functions or
 * fakes, so the tests choose the draws and see each delay instead of sleeping through it.
 */
#include <gtest/gtest.h>

#include "platform/host/ApplicationLifetime.h"
#include "relay/agones/AgonesFakes.h"
#include "relay/agones/DebugAgonesSdk.h"

namespace relay::agones {
namespace {

using testing::FakeExit;

// Passes only when the call throws AgonesSdkError with exactly this message, code CANCELLED and an
// empty detail. An exception of another type is not caught here and fails the calling test.
void ExpectSdkError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const AgonesSdkError& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(e.Status().code, StatusCode::CANCELLED);
    EXPECT_EQ(e.Status().detail, "");
  }
}

TEST(DebugAgonesSdk, WatchDeliversTheFixedGameServerBeforeReturning) {
  FakeExit exit;
  DebugAgonesSdk sdk(exit);
  EXPECT_EQ(sdk.ReadyAsync().code, StatusCode::OK);
  int deliveries = 0;
  sdk.WatchGameServer([&](const sdk::GameServer& gs) {
    ++deliveries;
    const auto& labels = gs.object_meta().labels();
    EXPECT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels.at("environment"), "production");
    EXPECT_EQ(labels.at("region"), "EuWest");
    const auto& a = gs.object_meta().annotations();
    EXPECT_EQ(a.size(), 9u);
    EXPECT_EQ(a.at("roomProperty/LevelId"), "1");
    EXPECT_EQ(a.at("roomProperty/TournamentRounds"), "3");
    EXPECT_EQ(a.at("roomProperty/EnemiesNgPlusLevel"), "0");
    for (const char* key : {"roomProperty/GourdAllowed", "roomProperty/ConsumablesAllowed",
                            "roomProperty/ImmobilizeAllowed", "roomProperty/PhantomRushAllowed",
                            "roomProperty/CheatsAllowed", "roomProperty/AntiStallEnabled"}) {
      EXPECT_EQ(a.at(key), "true") << key;
    }
    EXPECT_FALSE(a.contains("serverId"));
    EXPECT_FALSE(a.contains("agones.dev/last-allocated"));
    EXPECT_EQ(gs.status().state(), "Ready");
    ASSERT_EQ(gs.status().lists().size(), 1u);
    EXPECT_TRUE(gs.status().lists().at("assignedPlayers").values().empty());
  });
  EXPECT_EQ(deliveries, 1);
}

TEST(DebugAgonesSdk, HealthRedeliversOnlyWhenTheDrawIsDivisibleByTen) {
  FakeExit exit;
  std::uint64_t draw = 0;
  // The lambda reads `draw` by reference, so each assignment below decides what the next health
  // call draws.
  DebugAgonesSdk sdk(exit, [&] { return draw; });
  draw = 10;
  EXPECT_EQ(sdk.HealthAsync().code, StatusCode::OK);  // no callback yet: nothing delivered
  int deliveries = 0;
  sdk.WatchGameServer([&](const sdk::GameServer&) { ++deliveries; });
  draw = 7;
  sdk.HealthAsync();
  // Still the one delivery made by WatchGameServer itself, since 7 is not divisible by ten. The
  // draw of 20 then brings the second.
  EXPECT_EQ(deliveries, 1);
  draw = 20;
  sdk.HealthAsync();
  EXPECT_EQ(deliveries, 2);
  // A throwing callback reaches the health caller.
  EXPECT_THROW(sdk.WatchGameServer([](const sdk::GameServer&) { throw std::runtime_error("bad"); }),
               std::runtime_error);
  // The draw is still 20, so health delivers again. It throws because the callback was kept even
  // though its first delivery failed.
  EXPECT_THROW(sdk.HealthAsync(), std::runtime_error);
}

TEST(DebugAgonesSdk, ListsRefuseDuplicatesAndMissingValues) {
  std::vector<std::chrono::milliseconds> delays;
  // Records the requested delays instead of sleeping.
  DebugBetaAgonesSdk beta([&](std::chrono::milliseconds d) { delays.push_back(d); });
  ExpectSdkError([&] { beta.DeleteListValueAsync("players", "a"); }, "List 'players' not found");
  beta.AppendListValueAsync("players", "a");
  ExpectSdkError([&] { beta.AppendListValueAsync("players", "a"); },
                 "Value 'a' already exists in list 'players'");
  EXPECT_EQ(beta.List("players"), std::vector<std::string>{"a"});
  ExpectSdkError([&] { beta.DeleteListValueAsync("players", "b"); },
                 "Value 'b' not found in list 'players'");
  beta.DeleteListValueAsync("players", "a");
  // The emptied list still exists.
  EXPECT_EQ(beta.List("players"), std::vector<std::string>{});
  ExpectSdkError([&] { beta.DeleteListValueAsync("players", "a"); },
                 "Value 'a' not found in list 'players'");
  beta.AppendListValueAsync("players", "c");
  beta.AppendListValueAsync("players", "A");  // ordinal comparison
  EXPECT_EQ(beta.List("players"), (std::vector<std::string>{"c", "A"}));
  // Four accepted and four refused calls: a refused call asks for its delay too.
  ASSERT_EQ(delays.size(), 8u);
  for (auto d : delays) {
    EXPECT_GE(d.count(), 50);
    EXPECT_LE(d.count(), 99);
  }
}

TEST(DebugAgonesSdk, ShutDownEndsTheProcessThroughTheHostWithCodeZero) {
  FakeExit exit;
  DebugAgonesSdk sdk(exit);
  sdk.ShutDownAsync();
  EXPECT_EQ(exit.codes, std::vector<int>{0});

  platform::host::ApplicationLifetime lifetime;
  HostProcessExit hostExit(lifetime);
  DebugAgonesSdk real(hostExit);
  // The join puts the request with code 0 before the later Exit(3). The host's exit only asks the
  // lifetime to stop, so the test process lives on to check which code won.
  std::thread fromAnywhere([&] { real.ShutDownAsync(); });
  fromAnywhere.join();
  hostExit.Exit(3);  // later requests change nothing
  EXPECT_TRUE(lifetime.StopRequested());
  EXPECT_EQ(lifetime.WaitForStopRequest(), 0);
}

}  // namespace
}  // namespace relay::agones
