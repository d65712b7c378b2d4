// The administrator's side of a running server: real game clients get their
// tickets over HTTP and connect over UDP, while the admin panel's routes ban,
// kick, list, switch whitelist enforcement and stream the live log.
//
// The administrator's session is made the way an operator with access to the
// server's folder could make one: a user row in the server's database and a
// session cookie sealed with the server's own cookie key file.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AdminServerTest.h"
#include "e2e/support/AdminSession.h"
#include "e2e/support/Eventually.h"
#include "e2e/support/ServerProcess.h"
#include "multiplayer/ConnectionTicket.h"
#include "platform/http/HttpClient.h"
#include "support/OidcServer.h"
#include "support/RelayTestClient.h"
#include "web/service/AdminSseClient.h"
#include "web/service/TestBrowser.h"

namespace admin_e2e {
namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using relay::testing::OptionsFor;
using relay::testing::RelayTestClient;
using web::service::admin_testing::SseClient;

constexpr std::chrono::seconds kWait{20};
constexpr std::uint8_t kKicked = 7;
constexpr std::uint8_t kBanned = 8;

platform::http::HttpClientOptions ClientOptions() {
  platform::http::HttpClientOptions options;
  options.timeout = 20s;
  return options;
}

class AdminRoad : public e2e::AdminServerTest {
 protected:
  platform::http::ClientResponse Admin(const std::string& method, const std::string& path,
                                       std::string body = {}) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.headers.Set("Cookie", admin_);
    // The client would otherwise label a post as a form.
    if (method == "POST" || method == "PUT") r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return client_.Send(r);
  }
  std::string AdminGet(const std::string& path) {
    const auto response = Admin("GET", path);
    EXPECT_EQ(response.status, 200) << path << " " << response.body;
    return response.body;
  }

  // The connect step: 200 with a ticket, or the refusal.
  platform::http::ClientResponse ConnectCall(const std::string& subject) {
    platform::http::ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/game/connect";
    r.headers.Set("Authorization",
                  "Bearer " + oidc_.IssueGameTicket(subject, "Player " + subject.substr(0, 4)));
    return client_.Send(r);
  }
  std::optional<multiplayer::ConnectionTicket> TicketFor(const std::string& subject) {
    const auto response = ConnectCall(subject);
    EXPECT_EQ(response.status, 200) << response.body;
    if (response.status != 200) return std::nullopt;
    const auto body = boost::json::parse(response.body).as_object();
    return multiplayer::ConnectionTicket::Parse(std::string_view(body.at("ticket").as_string()));
  }
  // A game client through the connect step and the UDP handshake.
  std::unique_ptr<RelayTestClient> Play(const std::string& subject) {
    const auto ticket = TicketFor(subject);
    if (!ticket) return nullptr;
    auto client = std::make_unique<RelayTestClient>();
    EXPECT_TRUE(client->Connect(port_, OptionsFor(*ticket)));
    EXPECT_TRUE(client->WaitForHandshake(kWait).has_value()) << server_->Output();
    return client;
  }
  bool Refused(const multiplayer::ConnectionTicket& ticket) {
    RelayTestClient client;
    if (!client.Connect(port_, OptionsFor(ticket))) return true;
    // A refused connect ends at once; no handshake may have come before.
    return client.WaitForDisconnect(kWait).has_value() && !client.WaitForHandshake(0ms);
  }
  std::string OnlineCount() { return AdminGet("/api/admin/players/online"); }

  platform::http::HttpClient client_{ClientOptions()};
};

TEST_F(AdminRoad, BanAndKickDisconnectLivePlayersAndTheListFollowsTheRelay) {
  const std::string banned = "1b2c3d4e-0000-4000-8000-00000000000a";
  const std::string kicked = "1b2c3d4e-0000-4000-8000-00000000000b";
  EXPECT_EQ(OnlineCount(), R"({"count":0})");
  auto a = Play(banned);
  auto b = Play(kicked);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(OnlineCount(), R"({"count":2})");
  std::string list = AdminGet("/api/admin/game-players?onlineOnly=true");
  EXPECT_NE(list.find(banned), std::string::npos) << list;
  EXPECT_NE(list.find(kicked), std::string::npos) << list;
  EXPECT_NE(list.find(R"("onlineCount":2)"), std::string::npos) << list;

  ASSERT_EQ(
      Admin("POST", "/api/admin/game-players/" + banned + "/ban", R"({"reason":"e2e ban"})").status,
      204);
  const auto banEnd = a->WaitForDisconnect(kWait);
  ASSERT_TRUE(banEnd.has_value());
  ASSERT_EQ(banEnd->data.size(), 1u);
  EXPECT_EQ(banEnd->data[0], kBanned);
  const auto refused = ConnectCall(banned);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("Banned"), std::string::npos) << refused.body;

  ASSERT_EQ(Admin("POST", "/api/admin/game-players/" + kicked + "/kick").status, 204);
  const auto kickEnd = b->WaitForDisconnect(kWait);
  ASSERT_TRUE(kickEnd.has_value());
  ASSERT_EQ(kickEnd->data.size(), 1u);
  EXPECT_EQ(kickEnd->data[0], kKicked);

  ASSERT_TRUE(Eventually([&] { return OnlineCount() == R"({"count":0})"; })) << OnlineCount();
  list = AdminGet("/api/admin/game-players?sort=Nickname&direction=Ascending");
  EXPECT_EQ(list.find(R"("isOnline":true)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("totalCount":2)"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("bannedCount":1)"), std::string::npos) << list;
  EXPECT_EQ(
      Admin("POST", "/api/admin/game-players/1b2c3d4e-0000-4000-8000-0000000000ff/kick").status,
      204);

  // A kicked player may come back with a fresh connect.
  auto back = Play(kicked);
  ASSERT_TRUE(back);
  EXPECT_EQ(OnlineCount(), R"({"count":1})");
  back->Disconnect();
  ASSERT_TRUE(Eventually([&] { return OnlineCount() == R"({"count":0})"; })) << OnlineCount();
}

TEST_F(AdminRoad, LiveLogShowsHistoryThenNewLinesAndClearDropsTheHistory) {
  SseClient terminal(port_, "/api/admin/logs/stream", admin_);
  ASSERT_EQ(terminal.WaitForStatus(kWait), 200) << terminal.Headers();
  EXPECT_NE(terminal.Headers().find("text/event-stream"), std::string::npos);
  ASSERT_TRUE(terminal.WaitForBody("Running server on port", 0, kWait)) << terminal.Body();

  const std::size_t historyEnd = terminal.Body().size();
  const std::string subject = "2c3d4e5f-0000-4000-8000-00000000000c";
  auto player = Play(subject);
  ASSERT_TRUE(player);
  ASSERT_EQ(Admin("POST", "/api/admin/game-players/" + subject + "/kick").status, 204);
  EXPECT_TRUE(terminal.WaitForBody("Player kicked: player [", historyEnd, kWait))
      << terminal.Body().substr(historyEnd);

  ASSERT_EQ(Admin("DELETE", "/api/admin/logs").status, 204);
  SseClient fresh(port_, "/api/admin/logs/stream", admin_);
  ASSERT_EQ(fresh.WaitForStatus(kWait), 200);
  ASSERT_EQ(Admin("POST", "/api/admin/game-players/" + subject + "/kick").status, 204);
  ASSERT_TRUE(fresh.WaitForBody("Player kicked: player [", 0, kWait)) << fresh.Body();
  EXPECT_EQ(fresh.Body().find("Running server on port"), std::string::npos) << fresh.Body();
  // The first terminal kept streaming across the clear.
  const std::size_t firstKick = terminal.Body().find("Player kicked: player [", historyEnd);
  EXPECT_TRUE(terminal.WaitForBody("Player kicked: player [", firstKick + 1, kWait));
}

TEST_F(AdminRoad, EnforcingTheWhitelistRevokesTheTicketsOfOthers) {
  const std::string listed = "3d4e5f60-0000-4000-8000-00000000000d";
  const std::string other = "3d4e5f60-0000-4000-8000-00000000000e";
  const auto listedTicket = TicketFor(listed);
  const auto otherTicket = TicketFor(other);
  ASSERT_TRUE(listedTicket && otherTicket);
  ASSERT_EQ(Admin("POST", "/api/admin/game-players/" + listed + "/whitelist", R"({"notes":"e2e"})")
                .status,
            204);
  ASSERT_EQ(
      Admin("PUT", "/api/admin/settings", R"({"key":"whitelist.enforced","value":"true"})").status,
      204);
  EXPECT_EQ(AdminGet("/api/admin/settings"), R"({"whitelistEnforced":true})");

  EXPECT_TRUE(Refused(*otherTicket));
  RelayTestClient client;
  ASSERT_TRUE(client.Connect(port_, OptionsFor(*listedTicket)));
  EXPECT_TRUE(client.WaitForHandshake(kWait).has_value()) << server_->Output();
  EXPECT_EQ(ConnectCall(other).status, 403);
}

}  // namespace
}  // namespace admin_e2e

namespace admin_e2e {
namespace {

// A ban while sign-in callbacks wait on a slow authority (each token exchange
// 3 s). Used to happen: the first callback held the write turn through its
// exchange and the ban and the later callbacks joined its batch; the ban
// kicked the player inside its turn, but its row became visible only when
// the batch committed, so the player's reconnect right after the kick got
// 200 and a ticket, and the ban itself was answered seconds later. Must
// happen: the ban is answered while the exchanges are still in flight, and
// the reconnect that follows the kick is refused "Banned".
TEST_F(AdminRoad, ABanBesideSlowSignInsHoldsTheMomentItsKickIsSeen) {
  const std::string victim = "1b2c3d4e-0000-4000-8000-00000000000c";
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  auto game = Play(victim);
  ASSERT_TRUE(game);

  constexpr int kSignIns = 3;
  oidc_.DelayTokenAnswers(3s, kSignIns);
  std::vector<std::unique_ptr<web::service::testing::TestBrowser>> browsers;
  std::vector<std::thread> signIns;
  const auto signIn = [&] {
    browsers.push_back(
        std::make_unique<web::service::testing::TestBrowser>(origin, oidc_.CaPath()));
    signIns.emplace_back([browser = browsers.back().get()] {
      try {
        browser->SignIn();
      } catch (const std::exception&) {
      }
    });
  };
  signIn();
  ASSERT_TRUE(Eventually([&] { return oidc_.HeldTokenAnswers() >= 1; }));

  const auto start = std::chrono::steady_clock::now();
  auto ban = std::async(std::launch::async, [&] {
    platform::http::HttpClient client(ClientOptions());
    platform::http::ClientRequest r;
    r.method = "POST";
    r.url = origin + "/api/admin/game-players/" + victim + "/ban";
    r.headers.Set("Cookie", admin_);
    r.headers.Set("Content-Type", "application/json");
    r.body = R"({"reason":"beside slow sign-ins"})";
    auto response = client.Send(r);
    return std::make_pair(response.status, std::chrono::steady_clock::now() - start);
  });
  for (int i = 1; i < kSignIns; ++i) signIn();

  const auto kicked = game->WaitForDisconnect(kWait);
  ASSERT_TRUE(kicked) << server_->Output();
  ASSERT_FALSE(kicked->data.empty());
  EXPECT_EQ(kicked->data[0], kBanned);
  const auto again = ConnectCall(victim);
  EXPECT_EQ(again.status, 403) << again.body;
  EXPECT_NE(again.body.find("Banned"), std::string::npos) << again.body;
  const int held = oidc_.HeldTokenAnswers();

  const auto [status, took] = ban.get();
  EXPECT_EQ(status, 204);
  EXPECT_GE(held, 1) << "the ban's effects came only after the exchanges";
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  for (auto& thread : signIns) thread.join();
  oidc_.DelayTokenAnswers(0ms, 0);
}

}  // namespace
}  // namespace admin_e2e
