// The whole server as the executable composes and runs it (the relay, the web host, the server
// list enabled, a real sign-on authority), with the relay thread held by an action of its own
// scheduler: what the web host reads of the connected players.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/config/Configuration.h"
#include "platform/host/Host.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpLimits.h"
#include "platform/http/HttpServer.h"
#include "platform/io/Guid.h"
#include "support/OidcServer.h"
#include "support/RelayTestClient.h"
#include "talvor/server/ServerComposition.h"
#include "web/db/ConnectionString.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/host/WebHostedService.h"

namespace talvor::server::test {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using platform::io::Guid;
using relay::testing::OptionsFor;
using relay::testing::ReceivedMessage;
using relay::testing::RelayTestClient;
using relay_test_support::OidcServer;
using namespace std::chrono_literals;

// Generous: a loaded sanitizer build; no answer here depends on the relay thread.
constexpr auto kAnswerWait = 30s;
constexpr auto kStartWait = 60s;

std::uint16_t FreeTcpPort() {
  http::HttpServerOptions o;
  o.endpoints = {{"127.0.0.1", 0, false}};
  http::HttpServer probe(o, [](http::Request&) { return http::Response::Status(200); });
  probe.Start();
  return probe.Port();
}

template <class F>
bool Eventually(F condition, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Holds the relay thread in an action of its own scheduler until it goes.
class RelayThreadHold {
 public:
  explicit RelayThreadHold(relay::RelayServer& server) {
    std::promise<void> held;
    server.GetNetworkScheduler().Schedule([&held, released = release_.get_future().share()](
                                              relay::IRelayServerNetworkThreadContext&) {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
  }
  ~RelayThreadHold() { release_.set_value(); }
  RelayThreadHold(const RelayThreadHold&) = delete;
  RelayThreadHold& operator=(const RelayThreadHold&) = delete;

 private:
  std::promise<void> release_;
};

// The composition run by a host on a thread of its own, from a temporary executable folder,
// with "ServerList:MaxPlayers" 2.
class HeldRelayWebTest : public ::testing::Test {
 protected:
  static constexpr int kMaxPlayers = 2;

  HeldRelayWebTest() {
    std::string pattern = (fs::temp_directory_path() / "held-relay-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
  }

  void SetUp() override {
    OidcServer& oidc = OidcServer::Shared();
    platform::config::Configuration configuration(platform::config::Settings{
        {"Server:Port", std::to_string(FreeTcpPort())},
        {"Telemetry:OptOut", "true"},
        {"Web:ListenAddress", "127.0.0.1"},
        {"Web:Sso:Authority", oidc.Issuer()},
        {"Web:Sso:CaBundlePath", oidc.CaPath()},
        {"ServerList:Enabled", "true"},
        {"ServerList:Name", "Held relay"},
        {"ServerList:MaxPlayers", std::to_string(kMaxPlayers)},
    });
    ServerCompositionSettings settings;
    settings.executableFolder = folder_;
    settings.configureLogging = false;
    settings.portOverride = 0;
    composition_ = std::make_unique<ServerComposition>(std::move(configuration), settings);
    host_ = std::make_unique<platform::host::Host>(
        platform::host::HostOptions{.useConsoleLifetime = false});
    web_ = std::dynamic_pointer_cast<web::host::WebHostedService>(
        composition_->AddHostedServices(*host_).back());
    ASSERT_NE(web_, nullptr);
    runner_ = std::thread([this] { host_->Run(); });
    ASSERT_TRUE(Eventually([&] { return web_->Port() != 0; }, kStartWait));
    admin_ = SignIn();
  }

  void TearDown() override {
    if (runner_.joinable()) {
      host_->RequestStop();
      runner_.join();
    }
    web_.reset();
    host_.reset();
    composition_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  relay::RelayServer& Relay() { return composition_->Relay().Relay(); }

  http::ClientResponse Send(const std::string& method, const std::string& path,
                            http::Headers headers = {}) const {
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(web_->Port()) + path;
    request.headers = std::move(headers);
    return client_.Send(request);
  }
  http::ClientResponse AdminGet(const std::string& path) const {
    http::Headers headers;
    headers.Set("Cookie", admin_);
    return Send("GET", path, std::move(headers));
  }
  http::ClientResponse GameConnect(const Guid& player) const {
    http::Headers headers;
    headers.Set("Authorization",
                "Bearer " + OidcServer::Shared().IssueGameTicket(player.ToString(), "Player"));
    return Send("POST", "/api/game/connect", std::move(headers));
  }

  // A player let in as the game does it: the connect step's ticket, then the relay.
  std::unique_ptr<RelayTestClient> Join(const Guid& player) {
    const auto answer = GameConnect(player);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto client = std::make_unique<RelayTestClient>();
    boost::system::error_code error;
    const auto body = boost::json::parse(answer.body, error);
    const auto* ticket = body.is_object() ? body.as_object().if_contains("ticket") : nullptr;
    const auto guid = ticket != nullptr && ticket->is_string()
                          ? Guid::TryParse(std::string(ticket->as_string()))
                          : std::nullopt;
    EXPECT_TRUE(guid.has_value()) << answer.body;
    if (!guid) return client;
    EXPECT_TRUE(
        client->Connect(Relay().LocalPort(), OptionsFor(multiplayer::ConnectionTicket(*guid))));
    EXPECT_TRUE(client->WaitForHandshake().has_value());
    return client;
  }

  // A superuser's session cookie ("name=value"), sealed by the web host's own cookie scheme.
  std::string SignIn() {
    web::db::UnitOfWork uow(web::db::ParseConnectionString(composition_->Web().ConnectionString));
    web::db::UserRepository users(uow);
    const auto id = users.InsertAsync("admin-sub", "Alice", std::nullopt, true);
    const auto user = users.GetByIdAsync(id);
    if (!user) throw std::runtime_error("The user row was not stored");
    http::Request request;
    http::Response response;
    web_->Authentication()->cookies->SignIn(
        request, response,
        http::ClaimsPrincipal(web::host::BuildClaimsIdentity(*user, std::vector<std::string>{})));
    const std::string header(response.headers.Get("Set-Cookie").value_or(""));
    return header.substr(0, header.find(';'));
  }

  fs::path folder_;
  std::unique_ptr<ServerComposition> composition_;
  std::unique_ptr<platform::host::Host> host_;
  std::shared_ptr<web::host::WebHostedService> web_;
  std::thread runner_;
  std::string admin_;
  http::HttpClient client_;
};

struct Expected {
  std::string path;
  int status;
  std::string inBody;
  // A text the answer must not hold.
  std::string notInBody = "\x01";
};

// Sends every request at once and checks each answer.
void ExpectAllAnswered(const std::vector<Expected>& cases,
                       const std::function<http::ClientResponse(const Expected&)>& send) {
  std::vector<std::future<http::ClientResponse>> answers;
  for (const Expected& c : cases) answers.push_back(std::async(std::launch::async, send, c));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(kAnswerWait), std::future_status::ready) << cases[i].path;
    const auto answer = answers[i].get();
    EXPECT_EQ(answer.status, cases[i].status) << cases[i].path << " " << answer.body;
    EXPECT_NE(answer.body.find(cases[i].inBody), std::string::npos)
        << cases[i].path << " " << answer.body;
    EXPECT_EQ(answer.body.find(cases[i].notInBody), std::string::npos)
        << cases[i].path << " " << answer.body;
  }
}

// Used to be: the players list, the online count and, with the server list on, every connect's
// full-server check waited up to 5 s for the relay thread inside a waiting handler and then
// answered 503, so a held relay thread held every one of them. Must be: each is answered from
// the relay's players view while the relay thread is held, and the view shows who is connected:
// both players whose handshakes arrived (the connect of a third is refused as full), then, once
// the other player was told that one left, only the one left (the third now gets in).
TEST_F(HeldRelayWebTest, PlayerReadsAndFullServerChecksAnswerWhileTheRelayThreadIsHeld) {
  const Guid first = Guid::NewGuid();
  const Guid second = Guid::NewGuid();
  const Guid third = Guid::NewGuid();
  auto firstClient = Join(first);
  auto secondClient = Join(second);

  const auto send = [this, &third](const Expected& c) {
    return c.path == "/api/game/connect" ? GameConnect(third) : AdminGet(c.path);
  };
  const std::string onlineList = "/api/admin/game-players?onlineOnly=true";
  // More reads than there are waiting handlers, beside the connect.
  const auto withReads = [](int online, std::vector<Expected> cases) {
    for (std::size_t i = 0; i < http::kWaitingHandlerThreads; ++i) {
      cases.push_back(
          {"/api/admin/game-players", 200, R"("onlineCount":)" + std::to_string(online) + ","});
      cases.push_back(
          {"/api/admin/players/online", 200, R"({"count":)" + std::to_string(online) + "}"});
    }
    return cases;
  };
  const auto listed = [](const Guid& player) {
    return R"("userGuid":")" + player.ToString() + "\"";
  };
  {
    const RelayThreadHold hold(Relay());
    ExpectAllAnswered(withReads(2, {{"/api/game/connect", 403, R"({"reason":"ServerFull"})"},
                                    {onlineList, 200, listed(first)},
                                    {onlineList, 200, listed(second)}}),
                      send);
  }

  const multiplayer::PlayerId leaving = firstClient->Id();
  firstClient->Disconnect();
  ASSERT_TRUE(secondClient->WaitForMessage([&](const ReceivedMessage& m) {
    return m.bytes == std::vector<std::uint8_t>{252, static_cast<std::uint8_t>(leaving.Value()),
                                                static_cast<std::uint8_t>(leaving.Value() >> 8), 0};
  }));
  {
    const RelayThreadHold hold(Relay());
    ExpectAllAnswered(withReads(1, {{"/api/game/connect", 200, R"({"ticket":")"},
                                    {onlineList, 200, listed(second), listed(first)}}),
                      send);
  }
}

}  // namespace
}  // namespace talvor::server::test
