// The built server beside a sign-on authority that is slow or away: sign-in
// callbacks whose token exchange the authority holds back, and an authority
// that is down when the server starts.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/AdminSession.h"
#include "e2e/support/Eventually.h"
#include "e2e/support/LoopbackSource.h"
#include "e2e/support/ServerProcess.h"
#include "platform/http/HttpClient.h"
#include "support/OidcServer.h"
#include "web/host/CallingOutOwners.h"
#include "web/service/SourceClient.h"

namespace {

using namespace std::chrono_literals;
using e2e::Eventually;
using relay_test_support::OidcServer;
using web::service::testing::SourceClient;
namespace bhttp = boost::beast::http;

constexpr std::chrono::seconds kWait{20};
constexpr std::chrono::seconds kStopWait{30};

std::string Header(const SourceClient::Reply& reply, bhttp::field field) {
  const auto it = reply.headers.find(field);
  return it == reply.headers.end() ? std::string() : std::string(it->value());
}

// The "name=value" of a Set-Cookie field of the reply named `name`.
std::string CookieOf(const SourceClient::Reply& reply, const std::string& name) {
  const auto [first, last] = reply.headers.equal_range(bhttp::field::set_cookie);
  for (auto it = first; it != last; ++it) {
    const std::string text(it->value());
    if (text.rfind(name + "=", 0) == 0) return text.substr(0, text.find(';'));
  }
  return {};
}

// The authority is listening again when the test ends, whatever it asserted.
struct ResumeAtEnd {
  OidcServer& authority;
  ~ResumeAtEnd() { authority.Resume(); }
};

// One sign-in up to its callback: the login from `source`, the authority's
// authorize page, and the callback request ready to send from the same source.
struct PendingCallback {
  std::unique_ptr<SourceClient> client;
  std::string target;
  std::string cookie;
};

class AuthorityE2e : public ::testing::Test {
 protected:
  void StartServer() {
    port_ = e2e::FreePort();
    folder_.WriteConfig(
        e2e::ServerFolder::SignOnConfig(port_, authority_.Issuer(), authority_.CaPath()));
    server_ = std::make_unique<e2e::ServerProcess>(folder_);
    ASSERT_TRUE(server_->WaitForOutput("Web server started on")) << server_->Output();
    admin_ = e2e::SeedAdministrator(folder_.Root());
    ASSERT_FALSE(admin_.empty());
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  platform::http::ClientResponse Send(const std::string& method, const std::string& path,
                                      platform::http::Headers headers = {}, std::string body = {}) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = Origin() + path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return client_.Send(r);
  }
  platform::http::ClientResponse Admin(const std::string& method, const std::string& path,
                                       std::string body = {}) {
    platform::http::Headers headers;
    headers.Set("Cookie", admin_);
    if (method == "POST" || method == "PUT") headers.Set("Content-Type", "application/json");
    return Send(method, path, std::move(headers), std::move(body));
  }
  platform::http::ClientResponse ConnectWith(const std::string& ticket) {
    platform::http::Headers headers;
    headers.Set("Authorization", "Bearer " + ticket);
    return Send("POST", "/api/game/connect", std::move(headers));
  }
  platform::http::ClientResponse Connect(const std::string& subject) {
    return ConnectWith(authority_.IssueGameTicket(subject));
  }
  // The login from `source` and the authority's authorize page, up to the callback.
  PendingCallback PrepareCallback(const std::string& source) {
    PendingCallback callback;
    callback.client = std::make_unique<SourceClient>(source, port_);
    const auto login = callback.client->Send("GET", "/api/auth/login");
    EXPECT_EQ(login.status, 302) << login.body;
    const auto authorizeUrl = Header(login, bhttp::field::location);
    EXPECT_EQ(authorizeUrl.rfind(authority_.Issuer(), 0), 0u) << authorizeUrl;
    callback.cookie = CookieOf(login, "quorvin_login");
    EXPECT_FALSE(callback.cookie.empty());
    const auto authorize = authorityClient_.Get(authorizeUrl);
    const std::string back(authorize.headers.Get("Location").value_or(""));
    EXPECT_EQ(back.rfind(Origin(), 0), 0u) << back;
    if (back.rfind(Origin(), 0) == 0) callback.target = back.substr(Origin().size());
    return callback;
  }
  // Each pending callback sent on a thread of its own; its status lands in `statuses` (-1 when
  // the exchange failed).
  static std::vector<std::thread> SendCallbacks(std::vector<PendingCallback>& pending,
                                                std::vector<int>& statuses) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      threads.emplace_back([&pending, &statuses, i] {
        try {
          statuses[i] = pending[i]
                            .client->Send("GET", pending[i].target, {{"Cookie", pending[i].cookie}})
                            .status;
        } catch (const std::exception&) {
          statuses[i] = -1;
        }
      });
    }
    return threads;
  }

  OidcServer& authority_ = OidcServer::Shared();
  e2e::ServerFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::ServerProcess> server_;
  std::string admin_;
  platform::http::HttpClient client_{[] {
    platform::http::HttpClientOptions options;
    options.timeout = 20s;
    return options;
  }()};
  platform::http::HttpClient authorityClient_{[this] {
    platform::http::HttpClientOptions options;
    options.caBundlePath = authority_.CaPath();
    return options;
  }()};
};

// Twenty sign-in callbacks from five sources whose token exchanges the
// authority holds back 3 s each. Used to happen: each callback held one of
// the 16 waiting-handler threads through its exchange, so that at most 16
// exchanges were in flight and a ban, a connect and a read of the relay sent
// beside them queued for seconds behind the callbacks. Must happen: all
// twenty exchanges are in flight at once, and the ban, the connect and the
// reads are answered while the authority still holds every one of them.
TEST_F(AuthorityE2e, HeldTokenExchangesHoldNoneOfTheThreadsOtherRoutesWaitOn) {
  StartServer();
  const std::string victim = "5e6f7a8b-0000-4000-8000-000000000001";
  const std::string player = "5e6f7a8b-0000-4000-8000-000000000002";
  ASSERT_EQ(Connect(victim).status, 200);

  constexpr int kSources = 5;
  constexpr int kPerSource = 4;  // each source's cap of callbacks in flight
  constexpr int kCallbacks = kSources * kPerSource;
  std::vector<PendingCallback> pending;
  for (int s = 0; s < kSources; ++s) {
    const std::string source = "127.0.0." + std::to_string(20 + s);
    for (int i = 0; i < kPerSource; ++i) {
      pending.push_back(PrepareCallback(source));
      ASSERT_FALSE(pending.back().target.empty());
    }
  }

  authority_.DelayTokenAnswers(3s, kCallbacks);
  std::vector<int> statuses(kCallbacks, 0);
  std::vector<std::thread> callbacks = SendCallbacks(pending, statuses);
  const bool allHeld =
      Eventually([&] { return authority_.HeldTokenAnswers() == kCallbacks; }, kWait);

  const auto ban = Admin("POST", "/api/admin/game-players/" + victim + "/ban",
                         R"({"reason":"beside held sign-ins"})");
  const auto connect = Connect(player);
  const auto status = Admin("GET", "/api/admin/status");
  const auto online = Admin("GET", "/api/admin/players/online");
  const int stillHeld = authority_.HeldTokenAnswers();
  for (auto& thread : callbacks) thread.join();
  authority_.DelayTokenAnswers(0ms, 0);

  EXPECT_TRUE(allHeld) << "not every exchange was in flight at once";
  EXPECT_EQ(ban.status, 204) << ban.body;
  EXPECT_EQ(connect.status, 200) << connect.body;
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(online.status, 200) << online.body;
  EXPECT_EQ(stillHeld, kCallbacks) << "answered only once the authority let exchanges go";
  for (int i = 0; i < kCallbacks; ++i) {
    // Every callback ends on a redirect (these accounts are not administrators).
    EXPECT_EQ(statuses[i], 302) << "callback " << i;
  }
  EXPECT_EQ(Connect(victim).status, 403);
}

// Sign-in loops from one network against an authority that holds each token exchange 3 s:
// 32 callbacks from 8 of its addresses, as many as the lane that calls other hosts has
// threads, then 300 more callbacks from 75 others of its addresses, all at once. Used to
// happen: they filled the lane's threads and its queue, so the owner's GET /api/auth/login
// from another network was refused 503. Must happen: the network keeps at most its share of
// the lane, its overflow is refused 503 busy at once, and the owner's login is redirected to
// the authority while the exchanges are still held.
TEST_F(AuthorityE2e, SignInLoopsFromOneNetworkLeaveTheLaneToASignInFromAnother) {
  StartServer();
  constexpr int kHeld = 32;
  constexpr int kPerSource = 4;  // each source's cap of callbacks in flight
  std::vector<PendingCallback> pending;
  for (int i = 0; i < kHeld; ++i) {
    pending.push_back(PrepareCallback("127.0.0." + std::to_string(30 + i / kPerSource)));
    ASSERT_FALSE(pending.back().target.empty());
  }

  authority_.DelayTokenAnswers(3s, kHeld);
  std::vector<int> statuses(kHeld, 0);
  std::vector<std::thread> callbacks = SendCallbacks(pending, statuses);
  struct JoinAtEnd {
    std::vector<std::thread>& threads;
    ~JoinAtEnd() {
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } joinAtEnd{callbacks};
  EXPECT_TRUE(Eventually(
      [&] {
        return authority_.HeldTokenAnswers() >= static_cast<int>(web::host::kMaxCallingOutPerBlock);
      },
      kWait));

  // The flood: written whole before any answer is read, the way a script sends it.
  std::vector<int> flood;
  struct CloseAtEnd {
    std::vector<int>& fds;
    ~CloseAtEnd() {
      for (const int fd : fds) ::close(fd);
    }
  } closeAtEnd{flood};
  const std::string junk =
      "GET /api/auth/callback?code=loop&state=loop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    const int fd = e2e::ConnectFrom(port_, "127.0.0." + std::to_string(100 + i % 75));
    ASSERT_GE(fd, 0);
    flood.push_back(fd);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(junk.size()));
  }
  // Some of the flood is refused at once: the lane, or the network's share of it, is full.
  std::string refusal;
  EXPECT_TRUE(Eventually(
      [&] {
        for (const int fd : flood) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 0) != 1) continue;
          char text[512];
          const ssize_t n = ::recv(fd, text, sizeof text, MSG_DONTWAIT);
          if (n > 0) refusal.assign(text, static_cast<std::size_t>(n));
          if (refusal.rfind("HTTP/1.1 503", 0) == 0) return true;
        }
        return false;
      },
      kWait))
      << refusal;
  EXPECT_NE(refusal.find("Retry-After"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find(R"({"Code":"Server.Busy"})"), std::string::npos) << refusal;

  SourceClient owner("127.0.1.1", port_);
  const auto login = owner.Send("GET", "/api/auth/login");
  const int stillHeld = authority_.HeldTokenAnswers();
  EXPECT_EQ(login.status, 302) << login.body;
  EXPECT_EQ(Header(login, bhttp::field::location).rfind(authority_.Issuer(), 0), 0u)
      << Header(login, bhttp::field::location);
  EXPECT_GT(stillHeld, 0) << "answered only once the authority let exchanges go";

  for (auto& thread : callbacks) thread.join();
  authority_.DelayTokenAnswers(0ms, 0);
  int signedIn = 0;
  for (int i = 0; i < kHeld; ++i) {
    // A held callback ends on its redirect; the network's overflow was refused busy.
    EXPECT_TRUE(statuses[i] == 302 || statuses[i] == 503)
        << "callback " << i << ": " << statuses[i];
    signedIn += statuses[i] == 302 ? 1 : 0;
  }
  EXPECT_GE(signedIn, static_cast<int>(web::host::kMaxCallingOutPerBlock));
}

// The sign-in page asks GET /api/auth/provider every few seconds while the authority cannot be
// reached. Sent: with the authority stopped after the server fetched its keys, 40 such checks,
// then a game connect (its "Connection ticket issued" line marks the moment), then one login.
// Used to happen: the first check wrote "Sign-ins refused ... 1 since the last such line" and
// every later check counted as a refused sign-in in the next line. Must happen: every check
// says {"reachable":false} and counts nothing; the login is refused and is the one refusal
// that the line, written after the connect, stands for.
TEST_F(AuthorityE2e, ProviderChecksOfTheSignInPageAreNotCountedAsRefusedSignIns) {
  StartServer();
  const std::string marker = "5e6f7a8b-0000-4000-8000-000000000004";
  const auto ticket = authority_.IssueGameTicket(marker);
  // The server holds the authority's keys before it stops.
  ASSERT_TRUE(Eventually(
      [&] { return Connect("5e6f7a8b-0000-4000-8000-000000000005").status == 200; }, kWait));
  authority_.Stop();
  ResumeAtEnd resume{authority_};

  constexpr int kChecks = 40;
  for (int i = 0; i < kChecks; ++i) {
    const auto check = Send("GET", "/api/auth/provider");
    EXPECT_EQ(check.status, 200) << i;
    EXPECT_EQ(check.body, R"({"reachable":false})") << i;
  }
  ASSERT_EQ(ConnectWith(ticket).status, 200);
  ASSERT_TRUE(server_->WaitForOutput("Connection ticket issued: player [" + marker + "]"))
      << server_->Output();
  const auto login = Send("GET", "/api/auth/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.headers.Get("Location").value_or(""), "/login?error=Auth.ProviderUnavailable");

  ASSERT_TRUE(server_->WaitForOutput("since the last such line")) << server_->Output();
  const std::string output = server_->Output();
  const auto connected = output.find("Connection ticket issued: player [" + marker + "]");
  const auto refused = output.find("Sign-ins refused: the sign-on authority");
  EXPECT_GT(refused, connected) << "a provider check was logged as a refused sign-in\n" << output;
  EXPECT_EQ(output.find("Sign-ins refused", refused + 1), std::string::npos) << output;
  const auto lineEnd = output.find('\n', refused);
  EXPECT_NE(output.substr(refused, lineEnd - refused).find("; 1 since the last such line"),
            std::string::npos)
      << output;
}

// The authority is down as the server starts. Used to happen: a valid game
// ticket was answered 401 with an empty body, as if it were bad, and once the
// authority was back sign-in stayed refused until the discovery document was
// fetched again, at most every 30 s. Must happen: the ticket is answered 503
// "Server.Busy" with Retry-After, and the server tries again on its own, so
// that sign-in and the ticket work well before 30 s after the authority is back.
TEST_F(AuthorityE2e, AnAuthorityDownAtStartIsBusyMeanwhileAndInUseSoonAfterItIsBack) {
  const std::string subject = "5e6f7a8b-0000-4000-8000-000000000003";
  // Signed while the authority still knows its address; valid throughout.
  const auto ticket = authority_.IssueGameTicket(subject);
  authority_.Stop();
  ResumeAtEnd resume{authority_};
  StartServer();

  const auto refused = ConnectWith(ticket);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, R"({"Code":"Server.Busy"})");
  EXPECT_TRUE(refused.headers.Get("Retry-After")) << "no Retry-After";
  const auto login = Send("GET", "/api/auth/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.headers.Get("Location").value_or(""), "/login?error=Auth.ProviderUnavailable");

  authority_.Resume();
  // Well before the old refetch interval of 30 s after the start: the
  // retries since then are at most 16 s apart by the time it is back here.
  std::string location;
  EXPECT_TRUE(Eventually(
      [&] {
        const auto again = Send("GET", "/api/auth/login");
        location = std::string(again.headers.Get("Location").value_or(""));
        return location.rfind(authority_.Issuer(), 0) == 0;
      },
      kWait))
      << location;
  EXPECT_EQ(ConnectWith(ticket).status, 200);
}

}  // namespace
