/*
 * Drives the admin routes over real HTTP against a live stack and checks the effects where they
 * land: in the answer, the ticket store, the database, the log stream and the disconnect packet a
 * UDP client receives. The fixture gives every test a fresh stack and a superuser cookie. Effects
 * that arrive from another thread are polled with Eventually() or waited for on the client. The
 * last two tests build their own stack and block the relay thread with RelayHold, to show that
 * writes are answered without it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "AdminHttpStack.h"
#include "AdminSseClient.h"
#include "platform/http/HttpLimits.h"
#include "platform/logging/Logger.h"
#include "support/RelayTestClient.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/SettingsRepository.h"
#include "web/host/AuthNames.h"

namespace web::service {
namespace {

using admin_testing::AdminHttpStack;
using admin_testing::SseClient;
using platform::io::Guid;
using relay::testing::OptionsFor;
using relay::testing::RelayTestClient;
using namespace std::chrono_literals;

// Expected as the single payload byte of the disconnect packet, which tells the client why it was
// dropped.
constexpr std::uint8_t kKicked = 7;
constexpr std::uint8_t kBanned = 8;

std::string PlayerPath(const std::string& guid, std::string_view action) {
  return fmt::format("/api/admin/game-players/{}/{}", guid, action);
}
std::string PlayerPath(const Guid& guid, std::string_view action) {
  return PlayerPath(guid.ToString(), action);
}

// Polls `condition` until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The condition is tried before the clock is read, so it runs at least once even with a zero
  // wait. A slow condition, such as an HTTP request, can overrun the deadline.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AdminRoutesTest : public ::testing::Test {
 protected:
  AdminHttpStack stack;
  // Declared after stack because its initialiser uses it; members are built in declaration order.
  std::string admin = stack.SignIn("admin-sub", "Alice", true);

  // A player with a game-player row, connected over UDP with a fresh ticket.
  std::unique_ptr<RelayTestClient> Connect(const Guid& user) {
    // ASSERT needs a function that returns void, so a failed connect is recorded with EXPECT and
    // the test goes on. Waiting for the handshake lets callers count the player as online once
    // this returns.
    auto client = std::make_unique<RelayTestClient>();
    EXPECT_TRUE(client->Connect(stack.RelayPort(), OptionsFor(stack.Tickets().Issue(user))));
    EXPECT_TRUE(client->WaitForHandshake().has_value());
    return client;
  }
  std::string Get(std::string_view path, const std::string& cookie) {
    const auto response = stack.Send("GET", path, cookie);
    EXPECT_EQ(response.status, 200) << path;
    return response.body;
  }
  int Status(const std::string& method, std::string_view path, const std::string& cookie,
             std::string body = {}) {
    return stack.Send(method, path, cookie, std::move(body)).status;
  }
};

TEST_F(AdminRoutesTest, PoliciesRefuseStrangersAndAdminsWithoutTheRight) {
  const std::string dashboardOnly =
      stack.SignIn("viewer-sub", "Viewer", false, {std::string(host::Permission::DashboardAccess)});
  for (const char* path :
       {"/api/admin/game-players", "/api/admin/status", "/api/admin/players/online",
        "/api/admin/settings", "/api/admin/logs/stream"}) {
    EXPECT_EQ(Status("GET", path, ""), 401) << path;
  }
  EXPECT_EQ(Status("GET", "/api/admin/status", dashboardOnly), 200);
  EXPECT_EQ(Status("GET", "/api/admin/players/online", dashboardOnly), 200);
  EXPECT_EQ(Status("GET", "/api/admin/game-players", dashboardOnly), 403);
  EXPECT_EQ(Status("GET", "/api/admin/settings", dashboardOnly), 403);
  EXPECT_EQ(Status("DELETE", "/api/admin/logs", dashboardOnly), 403);
  // This guid belongs to no player, yet the answer is 403 and not the 204 an admin gets for
  // kicking an unknown guid, so the right is checked before the action.
  EXPECT_EQ(Status("POST", PlayerPath(Guid::NewGuid(), "kick"), dashboardOnly), 403);
}

TEST_F(AdminRoutesTest, BanDisconnectsTheLivePlayerWithReasonEightAndItsTicketIsGone) {
  const Guid user = Guid::NewGuid();
  stack.AddGamePlayer(user, "Bob");
  auto client = Connect(user);
  // A ticket not used for connecting, so the ban has one to revoke and the test can try it
  // afterwards.
  const auto ticket = stack.Tickets().Issue(user);

  EXPECT_EQ(Status("POST", PlayerPath(user, "ban"), admin, R"({"reason":"griefing"})"), 204);
  const auto gone = client->WaitForDisconnect();
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->data.size(), 1u);
  EXPECT_EQ(gone->data[0], kBanned);
  EXPECT_TRUE(stack.Tickets().GetActiveUsers().empty());

  // Connect() is true even with a refused ticket; the refusal arrives as a disconnect. A handshake
  // would have come before that, so the check for it needs no wait.
  RelayTestClient again;
  ASSERT_TRUE(again.Connect(stack.RelayPort(), OptionsFor(ticket)));
  EXPECT_TRUE(again.WaitForDisconnect().has_value());
  EXPECT_FALSE(again.WaitForHandshake(0ms).has_value());

  auto uow = stack.NewUnitOfWork();
  EXPECT_TRUE(web::db::BannedPlayerRepository(*uow).IsBannedAsync(user.ToString()));
  const std::string list = Get("/api/admin/game-players?scope=banned", admin);
  EXPECT_NE(list.find(R"("isBanned":true)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("bannedCount":1)"), std::string::npos) << list;

  // Unknown players are not banned; a second unban finds nothing.
  EXPECT_EQ(Status("POST", PlayerPath(Guid::NewGuid(), "ban"), admin), 404);
  EXPECT_EQ(Status("DELETE", PlayerPath(user, "ban"), admin), 204);
  EXPECT_EQ(Status("DELETE", PlayerPath(user, "ban"), admin), 404);
}

TEST_F(AdminRoutesTest, KickDisconnectsWithReasonSevenAndAnUnknownGuidStillAnswers204) {
  const Guid user = Guid::NewGuid();
  auto client = Connect(user);
  // No game-player row was added for this user, so a kick must work without one. The guid is sent
  // in its ToStringN() spelling, which the route must accept too.
  EXPECT_EQ(Status("POST", PlayerPath(user.ToStringN(), "kick"), admin), 204);
  const auto gone = client->WaitForDisconnect();
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->data.size(), 1u);
  EXPECT_EQ(gone->data[0], kKicked);
  EXPECT_EQ(Status("POST", PlayerPath(Guid::NewGuid(), "kick"), admin), 204);
  EXPECT_EQ(Status("POST", "/api/admin/game-players/not-a-guid/kick", admin), 404);
}

TEST_F(AdminRoutesTest, OnlineCountAndFlagsFollowRealConnectsAndDisconnects) {
  const Guid first = Guid::NewGuid();
  const Guid second = Guid::NewGuid();
  stack.AddGamePlayer(first, "First");
  stack.AddGamePlayer(second, "Second");
  EXPECT_EQ(Get("/api/admin/players/online", admin), R"({"count":0})");

  auto a = Connect(first);
  auto b = Connect(second);
  EXPECT_EQ(Get("/api/admin/players/online", admin), R"({"count":2})");
  std::string online = Get("/api/admin/game-players?onlineOnly=true", admin);
  EXPECT_NE(online.find(first.ToString()), std::string::npos) << online;
  EXPECT_NE(online.find(R"("onlineCount":2)"), std::string::npos) << online;

  a->Disconnect();
  // The client's disconnect reaches the relay at its own pace, so the count is polled. The
  // connects above needed no polling because Connect() waits for the handshake.
  ASSERT_TRUE(
      Eventually([&] { return Get("/api/admin/players/online", admin) == R"({"count":1})"; }));
  online = Get("/api/admin/game-players?onlineOnly=TRUE&sort=Nickname&direction=1", admin);
  EXPECT_EQ(online.find(first.ToString()), std::string::npos) << online;
  EXPECT_NE(online.find(second.ToString()), std::string::npos) << online;
  const std::string all = Get("/api/admin/game-players?sort=Nickname&direction=Ascending", admin);
  // Ascending nicknames put First before Second. First is offline and Second online, so the false
  // flag must stand earlier in the text than the true one.
  EXPECT_LT(all.find(R"("isOnline":false)"), all.find(R"("isOnline":true)")) << all;
  EXPECT_NE(all.find(R"("totalCount":2)"), std::string::npos) << all;

  b->Disconnect();
  ASSERT_TRUE(
      Eventually([&] { return Get("/api/admin/players/online", admin) == R"({"count":0})"; }));
  EXPECT_NE(Get("/api/admin/game-players?onlineOnly=true", admin).find(R"("items":[])"),
            std::string::npos);
}

TEST_F(AdminRoutesTest, ListingBindsItsQueryAndClampsTheLimit) {
  for (int i = 0; i < 3; ++i) stack.AddGamePlayer(Guid::NewGuid(), fmt::format("p{}", i));
  EXPECT_EQ(Status("GET", "/api/admin/game-players?limit=abc", admin), 400);
  EXPECT_EQ(Status("GET", "/api/admin/game-players?onlineOnly=yes", admin), 400);
  // The second search starts one past the first "id" and must find nothing, so a limit of 0
  // returns no more than one row. The total still counts all 3.
  const std::string one = Get("/api/admin/game-players?limit=0&offset=-5", admin);
  EXPECT_EQ(one.find("\"id\"", one.find("\"id\"") + 1), std::string::npos) << one;
  EXPECT_NE(one.find(R"("totalCount":3)"), std::string::npos) << one;
  const std::string none = Get("/api/admin/game-players?scope=whitelist", admin);
  EXPECT_NE(none.find(R"("items":[])"), std::string::npos) << none;
  // 2147483647 is the largest signed 32-bit value. Going back that many days would leave the usual
  // calendar range, yet the request must still answer with all 3 players.
  EXPECT_NE(
      Get("/api/admin/game-players?activeWithinDays=2147483647", admin).find(R"("totalCount":3)"),
      std::string::npos);
}

TEST_F(AdminRoutesTest, WhitelistRoutesAndEnforcingRevokesTicketsOfOthers) {
  const Guid listed = Guid::NewGuid();
  const Guid other = Guid::NewGuid();
  stack.AddGamePlayer(listed, "Listed");
  stack.AddGamePlayer(other, "Other");
  EXPECT_EQ(Status("POST", PlayerPath(listed, "whitelist"), admin, R"({"notes":"friend"})"), 204);
  EXPECT_EQ(Status("POST", PlayerPath(Guid::NewGuid(), "whitelist"), admin), 404);
  // Refused for its content type, so other stays off the whitelist, which the ticket check further
  // down depends on.
  EXPECT_EQ(
      stack.Send("POST", PlayerPath(other, "whitelist"), admin, R"({"notes":"x"})", "text/plain")
          .status,
      415);
  auto client = Connect(other);
  stack.Tickets().Issue(listed);
  stack.Tickets().Issue(other);

  EXPECT_EQ(Get("/api/admin/settings", admin), R"({"whitelistEnforced":false})");
  // Turning enforcement on must drop the tickets of unlisted players at once. The value is
  // accepted in capitals, whereas the key is matched by case, as the Whitelist.Enforced case in
  // the next test shows.
  EXPECT_EQ(
      Status("PUT", "/api/admin/settings", admin, R"({"key":"whitelist.enforced","value":"TRUE"})"),
      204);
  EXPECT_EQ(Get("/api/admin/settings", admin), R"({"whitelistEnforced":true})");
  EXPECT_EQ(stack.Tickets().GetActiveUsers(), std::vector<Guid>{listed});
  // Revoking a ticket does not disconnect anybody.
  EXPECT_FALSE(client->WaitForDisconnect(200ms).has_value());

  // With enforcement on, leaving the whitelist costs the player its ticket as well.
  EXPECT_EQ(Status("DELETE", PlayerPath(listed, "whitelist"), admin), 204);
  EXPECT_TRUE(stack.Tickets().GetActiveUsers().empty());
  EXPECT_EQ(Status("DELETE", PlayerPath(listed, "whitelist"), admin), 404);
}

TEST_F(AdminRoutesTest, SettingsChangeIsCheckedAndNeedsAJsonBody) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // The key is checked before the value: "{}" lacks both and answers KeyRequired, and a blank key
  // counts as missing. A body that is not a JSON object gets a 400 with nothing in it.
  const std::vector<Case> cases = {
      {"{}", 400, R"({"code":"Settings.KeyRequired"})"},
      {R"({"key":"   "})", 400, R"({"code":"Settings.KeyRequired"})"},
      {R"({"key":"whitelist.enforced"})", 400, R"({"code":"Settings.ValueRequired"})"},
      {R"({"key":"Whitelist.Enforced","value":"true"})", 400, R"({"code":"Settings.UnknownKey"})"},
      {R"({"key":"whitelist.enforced","value":"yes"})", 400, R"({"code":"Settings.InvalidValue"})"},
      {"null", 400, ""},
      {"{not json", 400, ""},
  };
  for (const auto& c : cases) {
    const auto response = stack.Send("PUT", "/api/admin/settings", admin, c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, c.answer) << c.body;
  }
  EXPECT_EQ(stack.Send("PUT", "/api/admin/settings", admin, R"({"key":"x"})", "text/plain").status,
            415);
  // Read from the database itself, to show that no refused change left a value behind.
  auto uow = stack.NewUnitOfWork();
  EXPECT_FALSE(web::db::SettingsRepository(*uow).GetAsync("whitelist.enforced").has_value());
}

TEST_F(AdminRoutesTest, StatusAnswersUptimeAndTheShortHostName) {
  const std::string status = Get("/api/admin/status", admin);
  EXPECT_EQ(status.rfind(R"({"uptimeSeconds":)", 0), 0u) << status;
  EXPECT_NE(status.find(R"("serverName":")"), std::string::npos) << status;
  // A dot would mean a full domain name or a fractional uptime; neither may appear.
  EXPECT_EQ(status.find('.'), std::string::npos) << status;
}

TEST_F(AdminRoutesTest, LogStreamSendsHistoryThenLiveLinesAndClearOnlyEmptiesTheHistory) {
  const platform::logging::Logger log("AdminRoutesTest");
  log.Information("before the stream {Number}", 1);

  SseClient first(stack.WebPort(), "/api/admin/logs/stream", admin);
  ASSERT_EQ(first.WaitForStatus(), 200);
  const std::string headers = first.Headers();
  EXPECT_NE(headers.find("text/event-stream"), std::string::npos) << headers;
  EXPECT_NE(headers.find("no-cache"), std::string::npos) << headers;
  ASSERT_TRUE(first.WaitForBody(R"("Message":"before the stream 1")"));
  // The live line must not be logged before the stream has subscribed, or it might arrive as
  // history and prove nothing about live delivery.
  ASSERT_TRUE(Eventually([&] { return stack.LogBuffer().SubscriberCount() == 1; }));

  log.Information("live line {Text}", std::string("two\nlines"));
  // The raw string looks for a backslash followed by n. The line break has to stay escaped inside
  // the JSON, because a real one would end the data line of a server-sent event.
  ASSERT_TRUE(first.WaitForBody(R"(two\nlines)"));

  // Clearing must leave the first stream subscribed, so it still gets "both see this" below. The
  // second stream opens afterwards and may find only later lines in its history.
  EXPECT_EQ(Status("DELETE", "/api/admin/logs", admin), 204);
  log.Information("after the clear");
  SseClient second(stack.WebPort(), "/api/admin/logs/stream", admin);
  ASSERT_EQ(second.WaitForStatus(), 200);
  ASSERT_TRUE(Eventually([&] { return stack.LogBuffer().SubscriberCount() == 2; }));
  log.Information("both see this");
  ASSERT_TRUE(second.WaitForBody("both see this"));
  ASSERT_TRUE(first.WaitForBody("both see this"));
  EXPECT_EQ(second.Body().find("before the stream"), std::string::npos);
  EXPECT_NE(second.Body().find("after the clear"), std::string::npos);

  // The ban's log line reaches the open terminal too.
  const Guid user = Guid::NewGuid();
  stack.AddGamePlayer(user, "Carol");
  // Searching from this length on keeps earlier stream text from satisfying the checks that
  // follow.
  const std::size_t seen = first.Body().size();
  EXPECT_EQ(Status("POST", PlayerPath(user, "ban"), admin), 204);

  EXPECT_TRUE(first.WaitForBody("Player banned: player [", seen)) << first.Body().substr(seen);
  EXPECT_NE(first.Body().find("Carol", seen), std::string::npos);

  first.Close();
  second.Close();
  EXPECT_TRUE(Eventually([&] { return stack.LogBuffer().SubscriberCount() == 0; }));
}

// Holds the relay thread in an action of its own scheduler until released (at the latest when
// it goes).
class RelayHold {
 public:
  // Returns only once the action is running, so the relay thread is already blocked and not merely
  // due to be. The shared future lets the lambda be copied, which a plain future would prevent.
  explicit RelayHold(AdminHttpStack& stack) {
    std::promise<void> held;
    stack.Relay().GetNetworkScheduler().Schedule([&held, released = release_.get_future().share()](
                                                     relay::IRelayServerNetworkThreadContext&) {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
  }
  // A failed ASSERT leaves the test early. Releasing here, before the stack declared earlier is
  // destroyed, lets the relay thread finish its action and shut down.
  ~RelayHold() { Release(); }
  RelayHold(const RelayHold&) = delete;
  RelayHold& operator=(const RelayHold&) = delete;
  // Setting a promise twice throws, so the flag turns the destructor's call after an explicit
  // release into a no-op. The flag is not synchronised, so calls must come from one thread.
  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// The relay thread held by an action of its own scheduler. A ban and a kick used to wait
// their 5 s for it and answer 503 while the ban was stored, its ticket gone and "Player
// banned" never logged. Now each is answered as done, the ban logged at its commit, and the
// disconnects follow once the relay thread takes work again.
TEST(AdminRoutesHeldRelayTest, ABanAndAKickAreAnsweredAsStoredAndKickOnceTheRelayTakesWork) {
  AdminHttpStack stack;
  const std::string admin = stack.SignIn("admin-sub", "Alice", true);
  struct Case {
    const char* action;
    std::uint8_t reason;
    const char* line;
  };
  for (const Case& c : {Case{"ban", kBanned, "Player banned: player ["},
                        Case{"kick", kKicked, "Player kicked: player ["}}) {
    // A new user each round, so the guid searched for in the log cannot match a line from the
    // round before.
    const Guid user = Guid::NewGuid();
    stack.AddGamePlayer(user, "Bob");
    RelayTestClient client;
    ASSERT_TRUE(client.Connect(stack.RelayPort(), OptionsFor(stack.Tickets().Issue(user))));
    ASSERT_TRUE(client.WaitForHandshake().has_value());

    RelayHold hold(stack);

    const auto answer = stack.Send("POST", PlayerPath(user, c.action), admin);
    EXPECT_EQ(answer.status, 204) << c.action << " " << answer.body;
    EXPECT_TRUE(stack.Tickets().GetActiveUsers().empty()) << c.action;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& entry : stack.LogBuffer().GetHistory()) {
        if (entry.Message.find(c.line) != std::string::npos &&
            entry.Message.find(user.ToString()) != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << c.action;
    if (std::string_view(c.action) == "ban") {
      auto uow = stack.NewUnitOfWork();
      EXPECT_TRUE(web::db::BannedPlayerRepository(*uow).IsBannedAsync(user.ToString()));
    }

    hold.Release();
    const auto gone = client.WaitForDisconnect();
    ASSERT_TRUE(gone.has_value()) << c.action;
    ASSERT_EQ(gone->data.size(), 1u) << c.action;
    EXPECT_EQ(gone->data[0], c.reason) << c.action;
  }
}

// The relay thread held while more kicks and bans than there are waiting handlers are sent at
// once. Used to happen: each waited for the relay thread up to its relay wait, holding one of
// the 16 waiting handlers, so an un-whitelist sent beside them, which never needs the relay
// thread, queued for that long too. Must happen: every kick, ban and the un-whitelist is
// answered while the relay thread is still held; the disconnects follow once it takes work.
TEST(AdminRoutesHeldRelayTest, PendingKicksHoldNoneOfTheHandlersOtherWritesWaitOn) {
  AdminHttpStack stack;
  const std::string admin = stack.SignIn("admin-sub", "Alice", true);
  // With 16 waiting handlers this makes 24 actions, so 8 would be left without a handler if each
  // action held one.
  constexpr int kActions = static_cast<int>(platform::http::kWaitingHandlerThreads) + 8;
  std::vector<Guid> users;
  for (int i = 0; i < kActions; ++i) {
    users.push_back(Guid::NewGuid());
    stack.AddGamePlayer(users.back(), fmt::format("Player{}", i));
  }
  const Guid listed = Guid::NewGuid();
  stack.AddGamePlayer(listed, "Listed");
  stack.Whitelist(listed);
  RelayTestClient client;
  // One connected player is enough to see a disconnect follow. Index 0 is even, so its action
  // below is a ban and the reason byte must be 8.
  ASSERT_TRUE(client.Connect(stack.RelayPort(), OptionsFor(stack.Tickets().Issue(users[0]))));
  ASSERT_TRUE(client.WaitForHandshake().has_value());

  RelayHold hold(stack);

  // Taken before the first action, so the rise counts their revocations: from a mark of 5, 24
  // actions end the wait at 29.
  const std::uint64_t before = stack.Tickets().RevocationMark();
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kActions; ++i) {
    // Send() blocks until answered, so each request runs on its own thread to be pending beside
    // the others. The loop counter is captured by value because it changes while they run.
    answers.push_back(std::async(std::launch::async, [&, i] {
      const char* action = i % 2 == 0 ? "ban" : "kick";
      return stack.Send("POST", PlayerPath(users[i], action), admin).status;
    }));
  }
  // Every action has revoked its ticket, so each is past the step that needed no relay thread.
  EXPECT_TRUE(Eventually([&] {
    return stack.Tickets().RevocationMark() >= before + static_cast<std::uint64_t>(kActions);
  }));
  auto unwhitelist = std::async(std::launch::async, [&] {
    return stack.Send("DELETE", PlayerPath(listed, "whitelist"), admin).status;
  });

  constexpr auto kAnswerWait = 15s;
  // The hold is still in place, so an answer that is ready here cannot have waited for the relay
  // thread. wait_for bounds the wait, which get() alone would not.
  ASSERT_EQ(unwhitelist.wait_for(kAnswerWait), std::future_status::ready)
      << "the un-whitelist waited behind the pending kicks";
  EXPECT_EQ(unwhitelist.get(), 204);
  for (int i = 0; i < kActions; ++i) {
    ASSERT_EQ(answers[i].wait_for(kAnswerWait), std::future_status::ready) << "action " << i;
    EXPECT_EQ(answers[i].get(), 204) << "action " << i;
  }
  EXPECT_TRUE(stack.Tickets().GetActiveUsers().empty());

  hold.Release();
  const auto gone = client.WaitForDisconnect();
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->data.size(), 1u);
  EXPECT_EQ(gone->data[0], kBanned);
}

}  // namespace
}  // namespace web::service
