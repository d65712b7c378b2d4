// The built server against a master server on loopback: the listing's heartbeats (at start and
// once after a burst of real UDP connects), the Warnings of a refused and a failed post, the
// leave at SIGTERM, telemetry on connects and disconnects, and silence when listing is off and
// telemetry opted out.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/ServerProcess.h"
#include "multiplayer/ConnectionTicket.h"
#include "platform/http/HttpClient.h"
#include "relay/serverlist/BuildVersion.h"
#include "support/MasterServerStandIn.h"
#include "support/OidcServer.h"
#include "support/RelayTestClient.h"

namespace {

using namespace std::chrono_literals;
using relay::testing::MasterServerStandIn;
using relay::testing::RecordedRequest;
using relay::testing::RelayTestClient;
using relay::testing::StandInAnswer;

constexpr auto kStopWait = 30s;
// Longer than the reporter's 15 s idle interval plus a slow post.
constexpr auto kPostWait = 40s;
constexpr const char* kHeartbeat = "/api/serverlist/heartbeat";
constexpr const char* kLeave = "/api/serverlist/leave";
constexpr const char* kTelemetry = "/api/telemetry/selfhosted";
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kPublicHost = "198.51.100.7";  // documentation range; never contacted

std::vector<RecordedRequest> To(const MasterServerStandIn& standIn, const std::string& target) {
  std::vector<RecordedRequest> out;
  for (auto& r : standIn.Requests()) {
    if (r.target == target) out.push_back(r);
  }
  return out;
}

// Waits until `count` requests went to `target`.
bool WaitForPosts(const MasterServerStandIn& standIn, const std::string& target, std::size_t count,
                  std::chrono::milliseconds wait = kPostWait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (std::size_t seen = standIn.Requests().size();; ++seen) {
    if (To(standIn, target).size() >= count) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms || !standIn.WaitForRequests(seen + 1, left)) {
      return To(standIn, target).size() >= count;
    }
  }
}

boost::json::object Body(const RecordedRequest& r) {
  return boost::json::parse(r.body).as_object();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class MasterServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  }

  // Starts the server with the authority configured, the master server at `masterUrl` and
  // `overrides` merged in; true once both hosts serve.
  bool Start(const std::string& masterUrl, boost::json::object overrides = {}) {
    auto& web = overrides["Web"].emplace_object();
    web["Sso"] =
        boost::json::object{{"Authority", oidc_.Issuer()}, {"CaBundlePath", oidc_.CaPath()}};
    overrides["MasterServerUrl"] = masterUrl;
    folder_.WriteConfig(e2e::ServerFolder::DefaultConfig(port_, boost::json::serialize(overrides)));
    server_ = std::make_unique<e2e::ServerProcess>(folder_);
    return server_->WaitForOutput("Running server on port") &&
           server_->WaitForOutput("Web server started on");
  }

  boost::json::object Listing() const {
    return {{"Enabled", true}, {"Name", "E2E <Listing>"},   {"Gamemode", "Coop"},
            {"MaxPlayers", 8}, {"PublicHost", kPublicHost}, {"PublicPort", port_},
            {"Country", "DE"}};
  }

  // The web API's connect step with a game ticket from the authority.
  std::optional<multiplayer::ConnectionTicket> Ticket(const std::string& subject) {
    platform::http::HttpClientOptions options;
    options.timeout = 10s;
    platform::http::HttpClient http(options);
    platform::http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/game/connect";
    request.headers.Set("Authorization", "Bearer " + oidc_.IssueGameTicket(subject));
    const auto response = http.Send(request);
    EXPECT_EQ(response.status, 200) << response.body;
    if (response.status != 200) return std::nullopt;
    const auto body = boost::json::parse(response.body).as_object();
    return multiplayer::ConnectionTicket::Parse(std::string_view(body.at("ticket").as_string()));
  }

  // Connects `clients` with fresh tickets, all requests sent before any handshake is awaited.
  bool ConnectAll(std::vector<std::unique_ptr<RelayTestClient>>& clients, int first) {
    std::vector<multiplayer::ConnectionTicket> tickets;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto ticket =
          Ticket("6c0b4f7e-91d2-4b8a-a3c5-" + std::to_string(100000000000 + first + i));
      if (!ticket) return false;
      tickets.push_back(*ticket);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!clients[i]->Connect(port_, relay::testing::OptionsFor(tickets[i]))) return false;
    }
    for (auto& client : clients) {
      if (!client->WaitForHandshake(10s)) return false;
    }
    return true;
  }

  std::string ServerUuidFile() const {
    return ReadFile(folder_.Root() / "data" / "serverlist-uuid");
  }

  relay_test_support::OidcServer& oidc_ = relay_test_support::OidcServer::Shared();
  e2e::ServerFolder folder_;
  // Chosen up front: the listing settings name it as the public port.
  std::uint16_t port_ = e2e::FreePort();
  std::unique_ptr<e2e::ServerProcess> server_;
};

TEST_F(MasterServer, ListingAnnouncesItselfRefreshesOnceAfterABurstOfConnectsAndLeaves) {
  MasterServerStandIn standIn;
  ASSERT_TRUE(Start(standIn.Url(), {{"ServerList", Listing()}})) << server_->Output();
  EXPECT_TRUE(
      server_->WaitForOutput("Server list reporting enabled as \"E2E <Listing>\" (Talvor)."))
      << server_->Output();

  ASSERT_TRUE(WaitForPosts(standIn, kHeartbeat, 1)) << server_->Output();
  const auto first = To(standIn, kHeartbeat).front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.contentType, kJsonType);
  const std::string uuid = ServerUuidFile();
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(first.body,
            "{\n"
            "  \"ServerUuid\": \"" +
                uuid +
                "\",\n"
                "  \"Name\": \"E2E \\u003CListing\\u003E\",\n"
                "  \"Game\": \"Talvor\",\n"
                "  \"Gamemode\": \"Coop\",\n"
                "  \"MaxPlayers\": 8,\n"
                "  \"PlayerCount\": 0,\n"
                "  \"Version\": \"" +
                std::string(relay::serverlist::kBuildVersion) +
                "\",\n"
                "  \"Host\": \"" +
                kPublicHost +
                "\",\n"
                "  \"Port\": " +
                std::to_string(port_) +
                ",\n"
                "  \"RequiresPassword\": false,\n"
                "  \"Description\": null,\n"
                "  \"Country\": \"DE\"\n"
                "}");

  // Three players connect within a moment: one heartbeat, 2 s after the first, counts all three.
  const std::size_t before = To(standIn, kHeartbeat).size();
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RelayTestClient>());
  ASSERT_TRUE(ConnectAll(clients, 1)) << server_->Output();
  const auto until = std::chrono::steady_clock::now() + kPostWait;
  std::optional<std::int64_t> counted;
  for (std::size_t n = before + 1; !counted && std::chrono::steady_clock::now() < until; ++n) {
    ASSERT_TRUE(WaitForPosts(standIn, kHeartbeat, n)) << server_->Output();
    const auto count = Body(To(standIn, kHeartbeat)[n - 1]).at("PlayerCount").as_int64();
    // Idle heartbeats from before the burst count nobody; none may count one or two.
    ASSERT_TRUE(count == 0 || count == 3) << "heartbeat " << n << " counted " << count;
    if (count == 3) counted = count;
  }
  ASSERT_EQ(counted, 3) << server_->Output();

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  server_.reset();
  const auto requests = standIn.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, kLeave);
  EXPECT_EQ(requests.back().contentType, kJsonType);
  EXPECT_EQ(requests.back().body,
            "{\n"
            "  \"ServerUuid\": \"" +
                uuid +
                "\",\n"
                "  \"Game\": \"Talvor\"\n"
                "}");
  EXPECT_EQ(To(standIn, kLeave).size(), 1u);
  // Telemetry stays opted out in this test's configuration.
  EXPECT_TRUE(To(standIn, kTelemetry).empty());
}

TEST_F(MasterServer, ARefusedHeartbeatAndAFailedLeaveAreWarningsAndTheServerCarriesOn) {
  auto standIn = std::make_unique<MasterServerStandIn>([](const RecordedRequest&) {
    return StandInAnswer{.status = 503, .body = R"({"title":"x","detail":"down for maintenance"})"};
  });
  ASSERT_TRUE(Start(standIn->Url(), {{"ServerList", Listing()}})) << server_->Output();
  EXPECT_TRUE(server_->WaitForLine(
      std::regex(R"(WRN\] Server list heartbeat was rejected with 503: down for maintenance)"),
      kPostWait))
      << server_->Output();

  // The master server goes away: the leave cannot be posted, and the stop still completes.
  standIn.reset();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  const std::string output = server_->Output();
  server_.reset();
  EXPECT_TRUE(std::regex_search(output, std::regex(R"(WRN\] Server list leave failed: \S)")))
      << output;
}

TEST_F(MasterServer, TelemetryPostsTheCountOnEveryConnectAndDisconnect) {
  MasterServerStandIn standIn;
  ASSERT_TRUE(Start(standIn.Url(), {{"Telemetry", {{"OptOut", false}}}})) << server_->Output();
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  clients.push_back(std::make_unique<RelayTestClient>());
  ASSERT_TRUE(ConnectAll(clients, 10)) << server_->Output();
  ASSERT_TRUE(WaitForPosts(standIn, kTelemetry, 1)) << server_->Output();
  clients.front()->Disconnect();
  ASSERT_TRUE(WaitForPosts(standIn, kTelemetry, 2)) << server_->Output();

  const auto posts = To(standIn, kTelemetry);
  ASSERT_EQ(posts.size(), 2u);
  const std::string uuid = ServerUuidFile();
  const std::regex form("\\{\n  \"ServerUuid\": \"" + uuid +
                        "\",\n  \"Game\": \"Talvor\",\n  \"Ts\": "
                        "\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,7})?"
                        "\\+00:00\",\n  \"PlayerCount\": ([01])\n\\}");
  std::vector<std::string> counts;
  for (const auto& post : posts) {
    EXPECT_EQ(post.contentType, kJsonType);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(post.body, match, form)) << post.body;
    counts.push_back(match[2].str());
  }
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "0"}));
  // Listing is off here: nothing went to the server list.
  EXPECT_TRUE(To(standIn, kHeartbeat).empty());
}

TEST_F(MasterServer, NothingIsPostedWhenListingIsOffAndTelemetryOptedOut) {
  MasterServerStandIn standIn;
  ASSERT_TRUE(Start(standIn.Url())) << server_->Output();
  EXPECT_TRUE(
      server_->WaitForOutput("Server list reporting is disabled (ServerList:Enabled=false)."))
      << server_->Output();
  // A real player comes and goes; the orchestrator's manager is not built, so nothing refuses
  // the ticket for not being assigned to this server.
  std::vector<std::unique_ptr<RelayTestClient>> clients;
  clients.push_back(std::make_unique<RelayTestClient>());
  ASSERT_TRUE(ConnectAll(clients, 20)) << server_->Output();
  clients.front()->Disconnect();
  ASSERT_TRUE(server_->WaitForLine(std::regex("Peer .* disconnected: "))) << server_->Output();

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  const std::string output = server_->Output();
  server_.reset();
  EXPECT_TRUE(standIn.Requests().empty());
  EXPECT_EQ(output.find("Agones"), std::string::npos) << output;
  EXPECT_EQ(output.find("telemetry"), std::string::npos) << output;
}

}  // namespace
