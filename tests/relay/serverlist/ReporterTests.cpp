#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <memory>
#include <thread>

#include "platform/logging/CaptureSink.h"
#include "relay/serverlist/SelfHostedServerListReporter.h"
#include "support/FakeRelayServer.h"
#include "support/ManualClock.h"
#include "support/MasterServerStandIn.h"

namespace relay::serverlist {
namespace {

using masterserver::SelfHostedServerIdentity;
using masterserver::ServerGameIdentity;
using masterserver::SupportedGame;

using namespace std::chrono_literals;
using platform::http::CurlHttpPoster;
using platform::http::OperationCanceled;
using relay::testing::FakeRelayServer;
using relay::testing::MasterServerStandIn;
using relay::testing::RecordedRequest;
using relay::testing::StandInAnswer;

// Captured events are looked up by their template and not by the rendered message, so these must
// match the reporter's texts character for character.
constexpr const char* kRejected = "Server list {Action} was rejected with {StatusCode}: {Reason}";
constexpr const char* kFailed = "Server list {Action} failed: {Reason}";

// Plays three relays: one that answers with count, one whose thread is stuck until the read is
// cancelled, and one that fails with a timeout error.
class FakePlayerCount final : public IConnectedPlayerCount {
 public:
  std::int32_t ReadConnectedPlayerCount(std::stop_token cancel,
                                        std::chrono::milliseconds) override {
    // The predicate is always false, so only a stop request on the token ends this wait. The
    // timeout argument is ignored, which lets a test show that cancelling alone is enough.
    if (blockUntilCancelled) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, cancel, [] { return false; });
      throw OperationCanceled();
    }
    if (timesOut) throw std::runtime_error("the relay thread did not answer in time");
    return count.load();
  }
  // Atomic because a test changes it while the reporter is running. The two flags are plain, so
  // set them before StartAsync.
  std::atomic<std::int32_t> count{0};
  bool blockUntilCancelled = false;
  bool timesOut = false;
};

// Passes every start check, so a test can break one setting and know that this setting caused the
// result.
ServerListOptions ValidOptions() {
  ServerListOptions o;
  o.Enabled = true;
  o.Name = "Test server";
  o.Gamemode = "Coop";
  o.MaxPlayers = 8;
  o.PublicHost = "game.example.org";
  o.PublicPort = 7777;
  return o;
}

// Waits (up to 10 s) until `count` events with `tmpl` were logged.
bool WaitForLog(platform::logging::CaptureSink& sink, const char* tmpl, std::size_t count) {
  // Measured in real time even when the reporter runs on a ManualClock, so a missing event fails
  // the test instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.WithTemplate(tmpl).size() < count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A missing property becomes a visible text, so the comparison fails with a readable message
// instead of following a null pointer.
std::string Text(const platform::logging::Value* v) {
  if (v == nullptr) return "<missing>";
  return platform::logging::ValueText(*v, false);
}

// A reporter made in a test body is destroyed before these members, so what it was given from the
// fixture outlives it. A test that brings its own clock must declare it before the reporter for
// the same reason.
class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest() {
    // A fresh directory for each test keeps one test's server identity from being picked up by
    // another.
    base_ = std::filesystem::temp_directory_path() /
            ("reporter-" + platform::io::Guid::NewGuid().ToStringN());
    identity_ = std::make_unique<SelfHostedServerIdentity>(platform::logging::Logger("Id"), base_);
  }
  ~ReporterTest() override { std::filesystem::remove_all(base_); }

  std::unique_ptr<SelfHostedServerListReporter> Make(
      ServerListOptions options, std::string url = {},
      platform::host::IClock& clock = platform::host::SystemClock()) {
    AppSettings app;
    app.MasterServerUrl = url.empty() ? master_.Url() : url;
    return std::make_unique<SelfHostedServerListReporter>(
        SelfHostedServerListReporter::Dependencies{
            .relay = relay_,
            .players = players_,
            .http = http_,
            .app = app,
            .serverList = std::move(options),
            .server = server_,
            .identity = *identity_,
            .game = ServerGameIdentity(SupportedGame::Talvor),
            .logger = platform::logging::Logger("ServerList"),
            .clock = clock,
            .version = "1.2.3",
        });
  }

  std::filesystem::path base_;
  std::unique_ptr<SelfHostedServerIdentity> identity_;
  platform::logging::ScopedCapture capture_;
  MasterServerStandIn master_;
  FakeRelayServer relay_;
  FakePlayerCount players_;
  CurlHttpPoster http_;
  ServerOptions server_;
};

// Each row changes the valid options and names the one message expected. Rows with several faults
// fix the order of the checks: disabled first, then name and player limit, then a missing address,
// then loopback.
TEST_F(ReporterTest, StartChecksRunInOrderAndTheFirstMatchWins) {
  struct Case {
    const char* name;
    std::function<void(ServerListOptions&)> change;
    const char* message;  // none: the reporter starts
    // The lines after it that say which setting to fix.
    std::vector<std::string> details = {};
  };
  const char* kDisabled = "Server list reporting is disabled (ServerList:Enabled=false).";
  const char* kMisconfigured =
      "Server list reporting is enabled but misconfigured (Name/MaxPlayers). Not reporting.";
  const char* kNoAddress =
      "Server list reporting is enabled but no public address is configured "
      "(ServerList:PublicHost/PublicPort). Not reporting.";
  const char* kLoopback =
      "Server list reporting is enabled but PublicHost \"{Host}\" is a loopback address other "
      "players cannot reach. The master server rejects such listings, so set "
      "ServerList:PublicHost to a public address or hostname. Not reporting.";
  const std::vector<Case> cases{
      {"disabled beats everything",
       [](auto& o) {
         // Three faults at once, but only the disabled message may appear, without detail lines.
         o.Enabled = false;
         o.Name = "";
         o.PublicHost.reset();
       },
       kDisabled},
      {"blank name beats missing address",
       [](auto& o) {
         o.Name = "   ";
         o.MaxPlayers = 10;
         o.PublicHost.reset();
       },
       kMisconfigured,
       {"ServerList:Name is empty: set the name players see in the list."}},
      {"no max players",
       [](auto& o) { o.MaxPlayers = 0; },
       kMisconfigured,
       {"ServerList:MaxPlayers is {MaxPlayers}: set it to 1 or more."}},
      {"neither",
       [](auto& o) {
         // Both settings of the same check are wrong, so both detail lines follow, the name first:
         // three events in all.
         o.Name = "";
         o.MaxPlayers = -3;
       },
       kMisconfigured,
       {"ServerList:Name is empty: set the name players see in the list.",
        "ServerList:MaxPlayers is {MaxPlayers}: set it to 1 or more."}},
      {"port 0", [](auto& o) { o.PublicPort = 0; }, kNoAddress},
      {"port 65536", [](auto& o) { o.PublicPort = 65536; }, kNoAddress},
      {"no port", [](auto& o) { o.PublicPort.reset(); }, kNoAddress},
      {"blank host", [](auto& o) { o.PublicHost = " "; }, kNoAddress},
      {"LOCALHOST", [](auto& o) { o.PublicHost = "LOCALHOST"; }, kLoopback},
      {"spaced localhost", [](auto& o) { o.PublicHost = "  localhost "; }, kLoopback},
      {"127.45.0.9", [](auto& o) { o.PublicHost = "127.45.0.9"; }, kLoopback},
      {"::1", [](auto& o) { o.PublicHost = "::1"; }, kLoopback},
      {"port 1", [](auto& o) { o.PublicPort = 1; }, nullptr},
      {"port 65535", [](auto& o) { o.PublicPort = 65535; }, nullptr},
      {"0.0.0.0", [](auto& o) { o.PublicHost = "0.0.0.0"; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    auto options = ValidOptions();
    c.change(options);
    const std::size_t before = master_.Requests().size();
    auto reporter = Make(options);
    reporter->StartAsync({});
    reporter->StopAsync({});
    const auto events = capture_->Events();
    ASSERT_FALSE(events.empty());
    if (c.message != nullptr) {
      // The exact count also proves that no later check logged anything after the first match.
      ASSERT_EQ(events.size(), 1u + c.details.size());
      EXPECT_EQ(events[0].messageTemplate, c.message);
      for (std::size_t i = 0; i < c.details.size(); ++i) {
        EXPECT_EQ(events[i + 1].messageTemplate, c.details[i]);
      }
      // A reporter that refused to start must not post a leave on stop either, nor subscribe to
      // the relay's events.
      EXPECT_EQ(master_.Requests().size(), before);
      EXPECT_FALSE(relay_.OnPlayerConnected.HasHandlers());
    } else {
      EXPECT_TRUE(capture_->Contains("Server list reporting enabled as \"{Name}\" ({Game})."));
      // A heartbeat (possibly) and the leave.
      EXPECT_TRUE(master_.WaitForRequests(before + 1));
      // The stop follows the start at once and may cut off the first heartbeat, so only the last
      // request is certain.
      EXPECT_EQ(master_.Requests().back().target, "/api/serverlist/leave");
    }
  }
}

// Walks through one whole life on a hand-driven clock: a heartbeat at start, one after a burst of
// player changes, one after the idle interval, and the leave.
TEST_F(ReporterTest, HeartbeatTimingFollowsPlayerChangesAndTheIdleInterval) {
  test_support::ManualClock clock;
  // The password itself is not sent; it shows up only as RequiresPassword being true.
  server_.Password = "secret";
  players_.count = 4;
  auto reporter = Make(ValidOptions(), {}, clock);
  reporter->StartAsync({});

  ASSERT_TRUE(master_.WaitForRequests(1));
  const auto first = master_.Requests()[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/serverlist/heartbeat");
  EXPECT_EQ(first.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(first.body,
            "{\n"
            "  \"ServerUuid\": \"" +
                identity_->ServerUuid().ToString() +
                "\",\n"
                "  \"Name\": \"Test server\",\n"
                "  \"Game\": \"Talvor\",\n"
                "  \"Gamemode\": \"Coop\",\n"
                "  \"MaxPlayers\": 8,\n"
                "  \"PlayerCount\": 4,\n"
                "  \"Version\": \"1.2.3\",\n"
                "  \"Host\": \"game.example.org\",\n"
                "  \"Port\": 7777,\n"
                "  \"RequiresPassword\": true,\n"
                "  \"Description\": null,\n"
                "  \"Country\": null\n"
                "}");

  // Five connects in a burst: one heartbeat, after the 2 s debounce.
  ASSERT_TRUE(clock.AwaitWaitsStarted(1, 10s));
  // The clock counts waits from its creation on, so later steps are awaited relative to this
  // number.
  const auto waits = clock.WaitsStarted();
  for (std::uint16_t p = 1; p <= 5; ++p) relay_.Connect(p);
  // Time may move only once the reporter is waiting in the debounce. Advanced earlier, the 1999 ms
  // would pass before that wait began and the steps below would no longer add up to 2 s.
  ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 1, 10s));  // in the debounce
  clock.Advance(1999ms);
  relay_.Disconnect(1);  // within the debounce: rides on the same heartbeat
  // Set after the burst but before the debounce ends. The heartbeat must carry 9 and not 4, which
  // shows that the count is read when the heartbeat is built, not when a player connects.
  players_.count = 9;
  clock.Advance(1ms);
  ASSERT_TRUE(master_.WaitForRequests(2));
  EXPECT_NE(master_.Requests()[1].body.find("\"PlayerCount\": 9,"), std::string::npos);

  // Then 15 s without changes.
  ASSERT_TRUE(clock.AwaitWaitsStarted(waits + 2, 10s));
  // 14 s is still short of the interval, and the next second completes the 15 s.
  clock.Advance(14s);
  EXPECT_EQ(master_.Requests().size(), 2u);
  clock.Advance(1s);
  ASSERT_TRUE(master_.WaitForRequests(3));
  EXPECT_EQ(master_.Requests()[2].target, "/api/serverlist/heartbeat");

  reporter->StopAsync({});
  ASSERT_TRUE(master_.WaitForRequests(4));
  const auto all = master_.Requests();
  // Exactly four: the start, the burst, the idle interval and the leave. The disconnect inside the
  // debounce added none.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].target, "/api/serverlist/leave");
  EXPECT_EQ(all[3].body, "{\n  \"ServerUuid\": \"" + identity_->ServerUuid().ToString() +
                             "\",\n  \"Game\": \"Talvor\"\n}");
  // The handlers must be gone after the stop, or a later player event would call into a reporter
  // that may no longer exist.
  EXPECT_FALSE(relay_.OnPlayerConnected.HasHandlers());
  EXPECT_FALSE(relay_.OnPlayerDisconnected.HasHandlers());
}

TEST_F(ReporterTest, RefusedPostsLogTheStatusAndReason) {
  // The two answers cover both ways to find a reason: the heartbeat's comes from the JSON detail,
  // the leave's is the plain body, cut from 800 characters to 500 plus three dots.
  master_.SetResponder([](const RecordedRequest& r) {
    if (r.target.ends_with("heartbeat")) {
      return StandInAnswer{503, R"({"title":"x","detail":"Down for maintenance"})"};
    }
    return StandInAnswer{400, std::string(800, 'a')};
  });
  auto reporter = Make(ValidOptions());
  reporter->StartAsync({});
  // Without this wait the stop could abandon the heartbeat before its answer is logged, leaving
  // one event instead of two.
  ASSERT_TRUE(WaitForLog(*capture_, kRejected, 1));
  reporter->StopAsync({});
  const auto events = capture_->WithTemplate(kRejected);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, platform::logging::Level::Warning);
  EXPECT_EQ(Text(events[0].Find("Action")), "heartbeat");
  EXPECT_EQ(Text(events[0].Find("StatusCode")), "503");
  EXPECT_EQ(Text(events[0].Find("Reason")), "Down for maintenance");
  EXPECT_EQ(Text(events[1].Find("Action")), "leave");
  EXPECT_EQ(Text(events[1].Find("StatusCode")), "400");
  EXPECT_EQ(Text(events[1].Find("Reason")), std::string(500, 'a') + "...");
}

TEST_F(ReporterTest, FailedPostsLogTheErrorAndTheReporterCarriesOn) {
  // A port with nothing listening: bind one and close it again.
  std::string closedUrl;
  {
    // Leaving the scope closes the port, so a connection to this address is refused.
    MasterServerStandIn gone;
    closedUrl = gone.Url();
  }
  for (const std::string& url : {closedUrl, std::string(" ")}) {
    SCOPED_TRACE(url);
    capture_->Clear();
    auto reporter = Make(ValidOptions(), url);
    reporter->StartAsync({});
    reporter->StopAsync({});
    const auto events = capture_->WithTemplate(kFailed);
    // At least one, because the stop may cancel the heartbeat before it fails. The leave is always
    // tried and so is the last failure.
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(Text(events.back().Find("Action")), "leave");
    EXPECT_FALSE(Text(events.back().Find("Reason")).empty());
    // The cause is given as text in Reason, with no exception attached to the event.
    for (const auto& e : events) EXPECT_FALSE(e.exception.has_value());
  }
}

TEST_F(ReporterTest, StopAbandonsAHangingHeartbeatSilentlyThenPostsTheLeave) {
  master_.SetResponder([](const RecordedRequest& r) {
    // The third value keeps the request open without an answer. It is set for heartbeats only, so
    // the leave can still complete.
    return StandInAnswer{200, "", r.target.ends_with("heartbeat")};
  });
  auto reporter = Make(ValidOptions());
  reporter->StartAsync({});
  // Makes sure the heartbeat is really under way, so the stop has something to abandon.
  ASSERT_TRUE(master_.WaitForRequests(1));
  reporter->StopAsync({});
  ASSERT_TRUE(master_.WaitForRequests(2));
  EXPECT_EQ(master_.Requests()[1].target, "/api/serverlist/leave");
  // Cancelling by a stop is normal and must be logged neither as a failure nor as a rejection.
  EXPECT_FALSE(capture_->Contains(kFailed));
  EXPECT_FALSE(capture_->Contains(kRejected));
}

// The heartbeat never gets its player count, so no heartbeat is posted. The stop has to cancel the
// blocked read and still send the leave, which is then the only request.
TEST_F(ReporterTest, AStuckRelayThreadNeverHoldsUpTheStop) {
  players_.blockUntilCancelled = true;
  auto reporter = Make(ValidOptions());
  reporter->StartAsync({});
  reporter->StopAsync({});
  ASSERT_TRUE(master_.WaitForRequests(1));
  const auto all = master_.Requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].target, "/api/serverlist/leave");
  EXPECT_FALSE(capture_->Contains(kFailed));
}

TEST_F(ReporterTest, APlayerCountThatTimesOutSkipsThatHeartbeatWithAWarning) {
  players_.timesOut = true;
  test_support::ManualClock clock;
  auto reporter = Make(ValidOptions(), {}, clock);
  reporter->StartAsync({});
  // The reporter starts its next wait only when it is done with the failed heartbeat, so the
  // warning is already logged here.
  ASSERT_TRUE(clock.AwaitWaitsStarted(1, 10s));
  const auto events = capture_->WithTemplate(kFailed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Text(events[0].Find("Action")), "heartbeat");
  // Without a count nothing is posted, not even a heartbeat with a made-up number.
  EXPECT_TRUE(master_.Requests().empty());
  reporter->StopAsync({});
}

TEST_F(ReporterTest, DisabledListingPostsNothing) {
  auto options = ValidOptions();
  options.Enabled = false;
  auto reporter = Make(options);
  reporter->StartAsync({});
  // A player event must not wake a disabled reporter.
  relay_.Connect(1);
  reporter->StopAsync({});
  // Destroyed before the check, so that a post made by the destructor would be seen too.
  reporter.reset();
  EXPECT_TRUE(master_.Requests().empty());
}

TEST(ServerListReporterHelpers, LoopbackHosts) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases{
      {std::nullopt, false},
      {"", false},
      {"  ", false},
      {"localhost", true},
      {"LocalHost", true},
      {" localhost\t", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
      {"localhost.example.org", false},
      {"my-loopback-name", false},
      {"10.1.2.3", false},
  };
  for (const auto& [host, expected] : cases) {
    SCOPED_TRACE(host.value_or("<none>"));
    EXPECT_EQ(SelfHostedServerListReporter::IsLoopbackHost(host), expected);
  }
}

// The detail is used only if the body is a JSON object whose detail is a string with visible text.
// Otherwise the body itself is the reason, so nothing the server said is lost.
TEST(ServerListReporterHelpers, ProblemDetail) {
  using R = SelfHostedServerListReporter;
  EXPECT_EQ(R::ExtractProblemDetail(""), "");
  EXPECT_EQ(R::ExtractProblemDetail(" \n"), "");
  EXPECT_EQ(R::ExtractProblemDetail(R"({"detail":"Name taken"})"), "Name taken");
  EXPECT_EQ(R::ExtractProblemDetail(R"({"detail":"  "})"), R"({"detail":"  "})");
  EXPECT_EQ(R::ExtractProblemDetail(R"({"detail":5})"), R"({"detail":5})");
  EXPECT_EQ(R::ExtractProblemDetail(R"(["detail"])"), R"(["detail"])");
  EXPECT_EQ(R::ExtractProblemDetail("not json {"), "not json {");
  // Exactly 500 characters still fit, so no dots are added.
  EXPECT_EQ(R::ExtractProblemDetail(std::string(500, 'x')), std::string(500, 'x'));
  // Characters, not bytes: 501 two-byte characters are cut after the 500th, never inside one.
  std::string accented;
  // 501 characters are 1002 bytes here; the result keeps 500 characters, or 1000 bytes, plus the
  // dots.
  for (int i = 0; i < 501; ++i) accented += "\xC3\xA9";
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(R::ExtractProblemDetail(accented), expected + "...");
}

}  // namespace
}  // namespace relay::serverlist

#include "relay/serverlist/RelayConnectedPlayerCount.h"

namespace relay::serverlist {
namespace {

using platform::http::OperationCanceled;

// Goes through the three states of the scheduler: no owner thread, an owner that runs its queue,
// and an owner that has ended.
TEST(RelayConnectedPlayerCount, ReadsOnTheRelayThreadAndGivesUpWhenItDoesNotAnswer) {
  relay::testing::FakeContext context;
  multiplayer::PendingActionUpdater<IRelayServerNetworkThreadContext&> scheduler(
      context, platform::logging::Logger("RelayServer"));
  PeerManager peers(platform::logging::Logger("Peers"));
  RelayConnectedPlayerCount reader(scheduler, peers);

  // No owner bound: read at once.
  EXPECT_EQ(reader.ReadConnectedPlayerCount({}, std::chrono::milliseconds(10)), 0);

  // An owner that keeps running its queue answers.
  std::stop_source ownerStop;
  // The test waits for this flag because a read before the binding would be done at once on this
  // thread and prove nothing about the queue.
  std::atomic<bool> bound{false};
  std::thread owner([&] {
    scheduler.BindToCurrentThread();
    bound = true;
    while (!ownerStop.stop_requested()) {
      scheduler.Update();
      std::this_thread::yield();
    }
    // One last pass for actions queued between the previous Update and the stop request.
    scheduler.Update();
  });
  while (!bound) std::this_thread::yield();
  EXPECT_EQ(reader.ReadConnectedPlayerCount({}, std::chrono::seconds(10)), 0);
  ownerStop.request_stop();
  // The scheduler stays bound to the ended thread, so from here on a queued read is never run.
  owner.join();

  // Bound to a thread that no longer runs the queue: the timeout and the stop both end the wait.
  EXPECT_THROW(reader.ReadConnectedPlayerCount({}, std::chrono::milliseconds(20)),
               std::runtime_error);
  // The stop is requested before the call, so the read must end at once despite its 10 s limit.
  // The exception type tells a cancelled read from one that timed out.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(reader.ReadConnectedPlayerCount(stop.get_token(), std::chrono::seconds(10)),
               OperationCanceled);
}

}  // namespace
}  // namespace relay::serverlist
