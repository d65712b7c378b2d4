/*
 * Drives the Agones server manager through the events of a fake relay and the game server updates
 * of a fake SDK, then checks who is admitted, what is logged and what is sent back. Updates feed
 * the info holder, the set of admitted tickets and the allocation handlers, in that order.
 * Readiness retries and the health loop wait on a manual clock, so a test first waits until a wait
 * has started and only then advances the time. The last test joins the manager to the debug SDK in
 * place of the fake one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/logging/CaptureSink.h"
#include "relay/agones/AgonesFakes.h"
#include "relay/agones/AgonesServerManager.h"
#include "relay/agones/DebugAgonesSdk.h"
#include "support/FakeRelayServer.h"
#include "support/ManualClock.h"

namespace relay::agones {
namespace {

using namespace std::chrono_literals;
using multiplayer::ConnectionTicket;
using multiplayer::DisconnectedReason;

constexpr const char* kTicketA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kTicketB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// Log checks look up events by the unfilled template, so this must match the manager's text
// exactly. The filled-in values are read separately with Text.
constexpr const char* kRejected =
    "Connection request from [{Ip}] rejected: user [{Guid}] is not assigned to this server";
constexpr const char* kNoList = "Assigned players list not found";

// Builds one game server update. With `withList` false the assigned list is absent, which the
// manager treats differently from a list that is present and empty: the first keeps the admitted
// tickets, the second clears them.
sdk::GameServer Update(std::vector<std::string> assigned, StringMap annotations = {},
                       bool withList = true) {
  sdk::GameServer gs;
  for (auto& [k, v] : annotations) (*gs.mutable_object_meta()->mutable_annotations())[k] = v;
  (*gs.mutable_object_meta()->mutable_labels())["zone"] = "b";
  if (withList) {
    auto& list = (*gs.mutable_status()->mutable_lists())["assignedPlayers"];
    for (auto& v : assigned) list.add_values(v);
  }
  return gs;
}

// A property the event lacks gives "<missing>", so a comparison fails with readable text instead
// of dereferencing null.
std::string Text(const platform::logging::LogEvent& e, const char* name) {
  const auto* v = e.Find(name);
  return v == nullptr ? "<missing>" : platform::logging::ValueText(*v, false);
}

// The manager is declared last because it works with the members above it: it is built after them
// and destroyed before them. It sits in a unique_ptr so that a test can destroy it early and then
// inspect the relay, the SDK and the log.
class ManagerTest : public ::testing::Test {
 protected:
  // Also checks on every call that a reason is set exactly when the ticket is refused, and that it
  // is ExpiredTicket.
  bool Admits(const char* ticket) {
    std::optional<DisconnectedReason> reason;
    const bool ok =
        manager_->OnCanConnect(ConnectionTicket::Parse(ticket), "10.0.0.5:4000", reason);
    EXPECT_EQ(reason.has_value(), !ok);
    if (!ok) {
      EXPECT_EQ(*reason, DisconnectedReason::ExpiredTicket);
    }
    return ok;
  }

  platform::logging::ScopedCapture capture_;
  relay::testing::FakeRelayServer relay_;
  testing::FakeSdk sdk_;
  ServerInfoHolder info_;
  test_support::ManualClock clock_;
  ShutdownHelper helper_{sdk_, relay_, platform::logging::Logger("Idle"), clock_};
  std::unique_ptr<AgonesServerManager> manager_ = std::make_unique<AgonesServerManager>(
      relay_, sdk_, info_, helper_, platform::logging::Logger("RelayServer"), clock_);
};

TEST_F(ManagerTest, AttachesToTheRelayAndDetachesOnDisposal) {
  EXPECT_TRUE(relay_.OnServerStarting.HasHandlers());
  EXPECT_TRUE(relay_.OnServerStarted.HasHandlers());
  EXPECT_TRUE(relay_.OnServerStopped.HasHandlers());
  EXPECT_TRUE(relay_.OnPlayerConnected.HasHandlers());
  EXPECT_TRUE(relay_.OnPlayerDisconnected.HasHandlers());
  EXPECT_EQ(relay_.ConnectionValidators.Count(), 1u);
  // The relay outlives the manager here, so a handler or validator left behind would call into a
  // destroyed object.
  manager_.reset();
  EXPECT_FALSE(relay_.OnServerStarting.HasHandlers());
  EXPECT_FALSE(relay_.OnServerStarted.HasHandlers());
  EXPECT_FALSE(relay_.OnServerStopped.HasHandlers());
  EXPECT_FALSE(relay_.OnPlayerConnected.HasHandlers());
  EXPECT_FALSE(relay_.OnPlayerDisconnected.HasHandlers());
  EXPECT_EQ(relay_.ConnectionValidators.Count(), 0u);
}

TEST_F(ManagerTest, ReadinessRetriesWithDoublingDelays) {
  sdk_.readyScript = {14, 14, -1, 14};  // three non-OK codes and one failure, then OK
  // Raising the event blocks until readiness succeeds or is cancelled, so it needs its own thread
  // while this one moves the clock.
  std::thread start([&] { relay_.OnServerStarting.Raise(std::stop_token{}); });
  for (int wait = 1; wait <= 4; ++wait) {
    // Time may only advance once the wait has begun, or the wait would start from the later time
    // and never end. The shifts give 1, 2, 4 and 8 seconds, exactly the delay each attempt asks
    // for.
    ASSERT_TRUE(clock_.AwaitWaitsStarted(wait, 10s));
    clock_.Advance(std::chrono::seconds(1 << (wait - 1)));
  }
  start.join();
  // Four scripted answers, then the OK of the emptied script.
  EXPECT_EQ(sdk_.readyCalls, 5);
  const auto nonOk = capture_->WithTemplate(
      "Agones ReadyAsync returned non-OK status code {StatusCode}, retrying in {Delay}s");
  const auto failed = capture_->WithTemplate("Agones ReadyAsync failed, retrying in {Delay}s");
  ASSERT_EQ(nonOk.size(), 3u);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Text(nonOk[0], "StatusCode"), "14");
  EXPECT_EQ(Text(nonOk[0], "Delay"), "1");
  EXPECT_EQ(Text(nonOk[1], "Delay"), "2");
  EXPECT_EQ(Text(failed[0], "Delay"), "4");
  EXPECT_TRUE(failed[0].exception.has_value());
  // This is the fourth attempt. The exception before it took the delay of 4, so thrown failures
  // and non-OK codes share one doubling sequence.
  EXPECT_EQ(Text(nonOk[2], "Delay"), "8");
  EXPECT_FALSE(capture_->Contains("Server startup cancelled before Agones ReadyAsync succeeded"));
}

TEST_F(ManagerTest, ReadinessDelayStopsAtTenSecondsAndEndsQuietlyWhenCancelled) {
  sdk_.readyScript = {14, 14, 14, 14, 14, 14, 14};
  std::stop_source cancel;
  std::thread start([&] { relay_.OnServerStarting.Raise(cancel.get_token()); });
  for (int wait = 1; wait <= 6; ++wait) {
    ASSERT_TRUE(clock_.AwaitWaitsStarted(wait, 10s));
    // Ten seconds is the longest delay, so one step ends any of these waits.
    clock_.Advance(10s);
  }
  // The seventh wait is left running so that the cancellation has to interrupt a delay, not a call
  // to the SDK.
  ASSERT_TRUE(clock_.AwaitWaitsStarted(7, 10s));
  cancel.request_stop();
  start.join();
  const auto nonOk = capture_->WithTemplate(
      "Agones ReadyAsync returned non-OK status code {StatusCode}, retrying in {Delay}s");
  ASSERT_EQ(nonOk.size(), 7u);
  // After 8 the doubling would give 16, which is capped at 10.
  const std::vector<std::string> delays{"1", "2", "4", "8", "10", "10", "10"};
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(Text(nonOk[i], "Delay"), delays[i]);
  EXPECT_TRUE(capture_->Contains("Server startup cancelled before Agones ReadyAsync succeeded"));
}

TEST_F(ManagerTest, OnlyTicketsOfTheLatestAssignedListAreAdmitted) {
  EXPECT_FALSE(Admits(kTicketA));
  const auto rejected = capture_->WithTemplate(kRejected);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(Text(rejected[0], "Ip"), "10.0.0.5:4000");
  // The log writes the id without hyphens, while the list calls to Agones keep them.
  EXPECT_EQ(Text(rejected[0], "Guid"), "11111111222233334444555555555555");

  // The same ticket twice, bare and in braces: both forms parse, and the repeat does no harm.
  manager_->GameServerUpdateCallback(Update({kTicketA, std::string("{") + kTicketA + "}"}));
  EXPECT_TRUE(Admits(kTicketA));
  EXPECT_FALSE(Admits(kTicketB));
  // Without the list only the holder's maps change.
  manager_->GameServerUpdateCallback(Update({}, {{"k", "v"}}, false));
  EXPECT_TRUE(capture_->Contains(kNoList));
  EXPECT_TRUE(Admits(kTicketA));
  EXPECT_EQ(info_.Annotations(), (StringMap{{"k", "v"}}));
  EXPECT_EQ(info_.Labels(), (StringMap{{"zone", "b"}}));
  // A new list replaces the old one instead of adding to it, so the first ticket loses its
  // admission.
  manager_->GameServerUpdateCallback(Update({kTicketB}));
  EXPECT_FALSE(Admits(kTicketA));
  EXPECT_TRUE(Admits(kTicketB));
  // An empty list is still a list: it admits nobody, unlike the missing one above.
  manager_->GameServerUpdateCallback(Update({}));
  EXPECT_FALSE(Admits(kTicketB));
}

TEST_F(ManagerTest, ServerIdAnnotation) {
  // The order matters, because the holder carries over from case to case. Once "+9" has set 9,
  // each invalid text must leave that 9 in place. 2147483648 is one more than a 32-bit signed
  // integer holds.
  const std::vector<std::pair<std::string, std::int32_t>> cases{
      {"42", 42}, {" -7 ", -7}, {"+9", 9}, {"letters", 9}, {"2147483648", 9}, {"", 9}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    capture_->Clear();
    manager_->GameServerUpdateCallback(Update({}, {{"serverId", text}}));
    EXPECT_EQ(info_.ServerId(), expected);
    const bool valid = text == "42" || text == " -7 " || text == "+9";
    EXPECT_EQ(capture_->Contains("Server ID set to {ServerId}"), valid);
    EXPECT_EQ(capture_->Contains("Invalid Server ID annotation value: {Value}"), !valid);
  }
}

TEST_F(ManagerTest, BadValuesEndTheUpdateWhereTheyStandAndNeverEscape) {
  int allocs = 0;
  manager_->OnServerAlloc.Add([&](const sdk::GameServer&) { ++allocs; });
  manager_->GameServerUpdateCallback(Update({kTicketA}));
  EXPECT_EQ(allocs, 1);

  // The second entry does not parse, so the update ends before the ticket set is replaced. The
  // valid first entry is not admitted either, and neither the server id nor the allocation
  // handlers are reached.
  manager_->GameServerUpdateCallback(Update({kTicketB, "not-a-ticket"}, {{"serverId", "5"}}));
  EXPECT_EQ(allocs, 1);
  EXPECT_TRUE(Admits(kTicketA));  // the set was not replaced
  // -1 is what the holder reports while no valid id has been seen.
  EXPECT_EQ(info_.ServerId(), -1);
  EXPECT_EQ(info_.Annotations().at("serverId"), "5");  // maps come first

  // Here the tickets and the server id are good and only the date fails. Both are kept, and just
  // the steps after the date, the allocation handlers among them, are skipped.
  manager_->GameServerUpdateCallback(
      Update({kTicketB}, {{"serverId", "6"}, {"agones.dev/last-allocated", "yesterday"}}));
  EXPECT_EQ(allocs, 1);
  EXPECT_TRUE(Admits(kTicketB));  // done before the date
  EXPECT_EQ(info_.ServerId(), 6);
  // One event for each of the two bad updates. The exceptions stay inside the callback, which the
  // SDK calls.
  EXPECT_EQ(capture_->WithTemplate("Game server update could not be handled: {Reason}").size(), 2u);
}

TEST_F(ManagerTest, OnServerAllocSeesTheSameUpdateAfterHolderAndTickets) {
  const auto update = Update({kTicketA}, {{"agones.dev/last-allocated", "2026-12-15T21:00:00Z"}});
  std::vector<int> order;
  manager_->OnServerAlloc.Add([&](const sdk::GameServer& gs) {
    // Comparing addresses shows that handlers get the caller's own object and not a copy.
    EXPECT_EQ(&gs, &update);
    EXPECT_EQ(info_.Annotations().size(), 1u);
    // Asking from inside the handler proves that the new tickets already count when handlers run.
    EXPECT_TRUE(Admits(kTicketA));
    order.push_back(1);
  });
  manager_->OnServerAlloc.Add([&](const sdk::GameServer&) { order.push_back(2); });
  manager_->GameServerUpdateCallback(update);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(capture_->Contains("Last allocated {Time} ago, resetting shutdown timer"));
}

TEST_F(ManagerTest, StartWatchesAndRunsHealthUntilStop) {
  relay_.OnServerStarted.Raise();
  EXPECT_EQ(sdk_.watchCalls.load(), 1);
  // The first health call comes at once, before any time has passed. Each later one needs the
  // clock to move.
  ASSERT_TRUE(sdk_.WaitFor(sdk_.healthCalls, 1));
  ASSERT_TRUE(clock_.AwaitWaitsStarted(1, 10s));
  clock_.Advance(1000ms);
  ASSERT_TRUE(sdk_.WaitFor(sdk_.healthCalls, 2));
  relay_.OnServerStopped.Raise();
  manager_.reset();  // joins the health loop
  // Read only after the manager is gone, when no loop is left that could still raise the count.
  EXPECT_EQ(sdk_.healthCalls.load(), 2);
}

TEST_F(ManagerTest, ADyingHealthLoopIsLogged) {
  sdk_.healthThrowsAt = 1;
  relay_.OnServerStarted.Raise();
  ASSERT_TRUE(sdk_.WaitFor(sdk_.healthCalls, 1));
  // The counter rises before the fake throws, so the wait above can return before the error is
  // logged. Destroying the manager ends the loop first, which makes the log complete.
  manager_.reset();
  const auto errors =
      capture_->WithTemplate("Agones health loop stopped: no further health is reported");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].exception.has_value());
}

TEST_F(ManagerTest, PlayersAreMirroredInOrderAndTheLastDepartureIsReported) {
  const auto alice = *platform::io::Guid::TryParse(kTicketA);
  const auto bob = *platform::io::Guid::TryParse(kTicketB);
  // The fake does not count players itself, so each event needs the count set beforehand to the
  // value after that join or departure.
  relay_.context.connected = 1;
  relay_.OnPlayerConnected.Raise(relay_.context, multiplayer::PlayerId(1), alice);
  relay_.context.connected = 2;
  relay_.OnPlayerConnected.Raise(relay_.context, multiplayer::PlayerId(2), bob);
  relay_.context.connected = 1;
  relay_.OnPlayerDisconnected.Raise(relay_.context, multiplayer::PlayerId(1), alice,
                                    platform::transport::DisconnectReason::Timeout);
  // List calls may still be running when the event returns. Without this wait, the first
  // departure's delete could meet the `failDelete` set below and fail as well.
  manager_->WaitForListCalls();
  EXPECT_FALSE(capture_->Contains(
      "Somehow we lost track of allocations, yet we got a disconnect. This should not happen."));
  sdk_.beta.failDelete = true;
  // Zero players left makes this the last departure, the one that must be reported.
  relay_.context.connected = 0;
  relay_.OnPlayerDisconnected.Raise(relay_.context, multiplayer::PlayerId(2), bob,
                                    platform::transport::DisconnectReason::Timeout);
  manager_->WaitForListCalls();
  // The order of the events is kept, and the last delete is listed although it failed, since the
  // fake records before it throws.
  EXPECT_EQ(sdk_.beta.calls, (std::vector<std::string>{
                                 std::string("append connectedPlayers ") + kTicketA,
                                 std::string("append connectedPlayers ") + kTicketB,
                                 std::string("delete connectedPlayers ") + kTicketA,
                                 std::string("delete connectedPlayers ") + kTicketB,
                             }));
  EXPECT_TRUE(capture_->Contains("First player connected, not shutting down..."));
  const auto failed = capture_->WithTemplate("Error in OnPlayerDisconnected");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].exception.has_value());
  // Told even though the list call failed; no allocation known, so this is the error case.
  EXPECT_TRUE(capture_->Contains(
      "Somehow we lost track of allocations, yet we got a disconnect. This should not happen."));
}

TEST(ManagerWithLocalSdk, TheLocalGameServerAdmitsNoTicketAndKeepsTheServerIdUnset) {
  platform::logging::ScopedCapture capture;
  relay::testing::FakeRelayServer relay;
  testing::FakeExit exit;
  // A draw of 1 is not divisible by ten, so health never delivers the game server again, and the
  // empty delay function keeps list calls from sleeping.
  DebugAgonesSdk sdk(
      exit, [] { return std::uint64_t{1}; }, [](std::chrono::milliseconds) {});
  ServerInfoHolder info;
  test_support::ManualClock clock;
  ShutdownHelper helper(sdk, relay, platform::logging::Logger("Idle"), clock);
  AgonesServerManager manager(relay, sdk, info, helper, platform::logging::Logger("RelayServer"),
                              clock);
  relay.OnServerStarting.Raise(std::stop_token{});
  relay.OnServerStarted.Raise();
  EXPECT_EQ(info.Labels().at("region"), "EuWest");
  EXPECT_EQ(info.ServerId(), -1);
  std::optional<DisconnectedReason> reason;
  // The local game server has an assigned list with nobody in it, so every ticket is refused.
  EXPECT_FALSE(manager.OnCanConnect(ConnectionTicket::Parse(kTicketA), "[::1]:5000", reason));
  EXPECT_EQ(reason, DisconnectedReason::ExpiredTicket);

  const auto user = *platform::io::Guid::TryParse(kTicketB);
  relay.context.connected = 1;
  // Raised directly on the relay, past the admission check, so a user who would be refused can
  // still be used to see the list call arrive.
  relay.OnPlayerConnected.Raise(relay.context, multiplayer::PlayerId(1), user);
  manager.WaitForListCalls();
  EXPECT_EQ(sdk.DebugBeta().List("connectedPlayers"), std::vector<std::string>{kTicketB});
  relay.OnServerStopped.Raise();
  // Stopping the relay ends the watch over health but does not itself ask for the process to exit.
  EXPECT_TRUE(exit.codes.empty());
}

}  // namespace
}  // namespace relay::agones
