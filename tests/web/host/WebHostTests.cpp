/*
 * Starts a real web host on loopback, sends it HTTP requests and checks who is let in, who is rate
 * limited, what is logged, and which files and headers come back. TestRoutes hangs small handlers
 * under the group heads that DeclareWebApiRoutes returns, so the policies on those heads decide
 * the answers. The fixture's Start joins a test OIDC server, a temporary folder and those routes
 * into one host, and keeps its cookie handler so that SessionCookie can seal sessions the host
 * opens. Start must therefore come before Url, Send and SessionCookie. RawConnection serves
 * requests whose head and body must travel separately.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http/BodyConsumer.h"
#include "platform/http/HttpClient.h"
#include "platform/logging/CaptureSink.h"
#include "support/ManualClock.h"
#include "support/OidcServer.h"
#include "web/WebComposition.h"
#include "web/host/AuthNames.h"
#include "web/host/BodyOwners.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/host/RateLimits.h"
#include "web/host/WebHost.h"

namespace web::host {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using relay_test_support::OidcServer;

// Start configures this key unless a test passes another. ApiKeyOpensOnlyTheModsGroup also spells
// it by hand with the last letter missing, so a change here must be repeated there.
constexpr const char* kApiKey = "s3cret-automation-key";
// Subject of both the session cookies and most game tickets; the connect route echoes it, which
// lets a test compare the answer with the identity it sent.
constexpr const char* kUserGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

http::Response Ok(http::Request&) { return http::Response::Status(200); }

// Takes a body piece by piece and answers with its length.
class CountingBody final : public http::IBodyConsumer {
 public:
  bool TakesPieces() const override { return true; }
  // Only the size is added up and the bytes are dropped, so the answer shows how much reached the
  // consumer, however the body was split into pieces.
  void Consume(std::span<const char> piece) override { bytes_ += piece.size(); }
  http::Response Finish(std::string) override {
    return http::Response::Text(200, std::to_string(bytes_));
  }

 private:
  std::size_t bytes_ = 0;
};

// A plain loopback connection for requests whose body is sent by hand.
class RawConnection {
 public:
  // A failed connect is not reported here: connected_ stays false and the next Send returns false,
  // which the tests assert on.
  explicit RawConnection(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice, the second time perhaps
  // after the number had been reused.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Makes a single send call and counts a short write as failure, which suits the small requests
  // here. MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
  // whole test process.
  bool Send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // What arrived until `text` was among it, or the wait ended.
  std::string ReadUntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char chunk[4096];
    while (received_.find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline again even when nothing
      // arrives; a poll error is treated like a quiet slice.
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero means that the peer closed and a negative value is an error. Either way the caller
      // gets what had arrived and its own check fails on the missing text.
      if (n <= 0) break;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    // Hands over everything received, including bytes beyond the text, and leaves the buffer
    // empty. The next call thus starts at the next answer: after a read "100 Continue" it begins
    // with the final status line.
    return std::exchange(received_, {});
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string received_;
};

// Routes shaped like the real groups' routes in the real groups, so that the
// policies can be checked end to end.
std::vector<EndpointGroup> TestRoutes() {
  // Keyed by group prefix, which has to equal the prefix in the declared head. A key that matches
  // no head is silently left out, and its routes would then not exist.
  std::map<std::string, std::function<void(http::RouteGroup&)>, std::less<>> routes;
  routes["/api/setup"] = [](http::RouteGroup& g) {
    g.MapPost("/verify-pin", Ok).RequireRateLimiting(std::string(kVerifyPinPolicy));
  };
  routes["/api/mods"] = [](http::RouteGroup& g) { g.MapGet("/", Ok); };
  routes["/api/game"] = [](http::RouteGroup& g) {
    // Dereferences the user id without a check, so it relies on the group's policy admitting
    // nobody without one. Returning the id proves that the ticket's subject became the request's
    // user.
    g.MapPost("/connect", [](http::Request& r) {
       return http::Response::Text(200, GetUserGuid(r)->ToString());
     }).RequireRateLimiting(std::string(kGameConnectPolicy));
    g.MapPut(
         "/upload",
         [](http::Request&) { return http::Response::AwaitBody(std::make_shared<CountingBody>()); })
        .StreamsBody(1'000'000)
        .MayWait();
  };
  routes["/api/auth"] = [](http::RouteGroup& g) { g.MapGet("/me", Ok); };
  // "/status" adds no permission, so the group's own policy decides alone; "/logs" adds a second
  // one on top. The 200 and 403 answers for the same dashboard-only session depend on this
  // difference.
  routes["/api/admin"] = [](http::RouteGroup& g) {
    g.MapGet("/status", Ok);
    g.MapDelete("/logs", Ok).RequireAuthorization(std::string(Permission::TerminalAccess));
  };
  routes["/api/users"] = [](http::RouteGroup& g) {
    g.MapGet("/", Ok).RequireAuthorization(std::string(Permission::UsersManage));
  };
  std::vector<EndpointGroup> groups;
  // Keeps the declared head and replaces only the mapping function, with nullptr for a prefix not
  // listed above. The lookup reads head.prefix and has to come before the head is moved from.
  for (auto& group : DeclareWebApiRoutes({})) {
    const auto own = routes.find(group.head.prefix);
    groups.push_back({std::move(group.head), own == routes.end() ? nullptr : own->second});
  }
  return groups;
}

class WebHostTest : public ::testing::Test {
 protected:
  // The server is shared by the tests of the suite and not owned here; the pointer merely refers
  // to it.
  static void SetUpTestSuite() { oidc_ = &OidcServer::Shared(); }

  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folder.
    folder_ = fs::temp_directory_path() /
              ("web-host-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left files, such as an old data folder, that
    // would change the outcome.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The host goes first because its data folder and web files lie inside the folder that is
    // deleted next.
    host_.reset();
    fs::remove_all(folder_);
  }

  // Builds and starts a host from the given options, overriding the listen address with loopback.
  // An apiKey of nullopt means that none is configured, while an empty string is a configured but
  // empty one; WithoutAConfiguredKeyNoApiKeyPasses needs the two apart.
  void Start(WebOptions options = {}, std::optional<std::string> apiKey = kApiKey) {
    WebAuthenticationOptions auth;
    auth.dataFolder = folder_ / "data";
    auth.sso.Authority = oidc_->Issuer();
    auth.sso.CaBundlePath = oidc_->CaPath();
    auth.apiKeys = std::make_shared<ApiKeyProvider>(apiKey);
    options.ListenAddress = "127.0.0.1";
    WebHostSettings settings;
    settings.options = options;
    settings.executableFolder = folder_;
    settings.authentication = ConfigureAuthentication(auth);
    settings.endpoints = TestRoutes();
    settings.threads = 2;
    // Has to be copied before the settings are moved into the host. Sharing the handler means that
    // cookies signed by the test use the same key as the host.
    cookies_ = settings.authentication.cookies;
    host_ = std::make_unique<WebHost>(std::move(settings));
    host_->Start();
  }

  std::string Url(const std::string& path) const {
    // The port is asked of the running host rather than fixed by the test, and host_ is null until
    // Start has run.
    return "http://127.0.0.1:" + std::to_string(host_->Port()) + path;
  }

  http::ClientResponse Send(const std::string& method, const std::string& path,
                            http::Headers headers = {}) {
    http::ClientRequest r;
    r.method = method;
    r.url = Url(path);
    r.headers = std::move(headers);
    // The answer comes back as the host gave it, redirects included, which is why tests can assert
    // a 302 and its Location.
    return client_.Send(r);
  }
  static http::Headers Auth(const std::string& value) {
    http::Headers h;
    h.Set("Authorization", value);
    return h;
  }

  // A session cookie for a user with these permissions.
  std::string SessionCookie(std::vector<std::string> permissions, bool superuser = false) {
    // The user exists in memory alone and is not saved to a database, so the session's rights come
    // from the claims built below. This sign-in needs the cookies_ that Start sets.
    web::db::UserEntity user;
    user.Id = 7;
    user.SubjectId = kUserGuid;
    user.Username = "admin";
    user.SecurityStamp = "0123456789ABCDEF0123456789ABCDEF";
    user.IsSuperuser = superuser;
    http::Response response;
    cookies_->SignIn(http::Request{}, response,
                     http::ClaimsPrincipal(BuildClaimsIdentity(user, permissions)));
    const std::string header(*response.headers.Get("Set-Cookie"));
    // Cuts off the attributes, since a Cookie header carries the pair alone: "name=value; path=/"
    // becomes "name=value".
    return header.substr(0, header.find(';'));
  }
  static http::Headers Cookie(const std::string& cookie) {
    http::Headers h;
    h.Set("Cookie", cookie);
    return h;
  }

  static inline OidcServer* oidc_ = nullptr;
  fs::path folder_;
  std::unique_ptr<WebHost> host_;
  std::shared_ptr<http::CookieAuthenticationHandler> cookies_;
  http::HttpClient client_;
};

// Without a session the API answers 401; with a valid session that lacks the permission it answers
// 403. A client can thus tell "sign in" from "not allowed".
TEST_F(WebHostTest, ApiAnswers401And403WithoutRedirects) {
  Start();
  EXPECT_EQ(Send("GET", "/ping").body, "pong");
  // The upper-case path has to meet the same policy as the lower-case one, or changing the case
  // would get round the check.
  for (const char* path :
       {"/api/admin/status", "/API/ADMIN/STATUS", "/api/auth/me", "/api/users/"}) {
    SCOPED_TRACE(path);
    const auto r = Send("GET", path);
    EXPECT_EQ(r.status, 401);
    EXPECT_FALSE(r.headers.Contains("Location"));
    EXPECT_TRUE(r.body.empty());
  }
  // One permission opens the group's plain route, while the users route and the log deletion each
  // want another and answer 403 to the same cookie.
  const auto dashboardOnly = Cookie(SessionCookie({"dashboard.access"}));
  EXPECT_EQ(Send("GET", "/api/admin/status", dashboardOnly).status, 200);
  EXPECT_EQ(Send("GET", "/api/users", dashboardOnly).status, 403);
  EXPECT_EQ(Send("DELETE", "/api/admin/logs", dashboardOnly).status, 403);
  EXPECT_EQ(Send("GET", "/api/users", Cookie(SessionCookie({"users.manage"}))).status, 200);
  // The permission list is empty, so the superuser flag alone has to satisfy the permission
  // policies.
  const auto superuser = Cookie(SessionCookie({}, true));
  EXPECT_EQ(Send("GET", "/api/users", superuser).status, 200);
  EXPECT_EQ(Send("DELETE", "/api/admin/logs", superuser).status, 200);

  // A path that only other verbs serve, once signed in.
  const auto wrongVerb = Send("POST", "/api/admin/logs", superuser);
  // The path exists for DELETE only, so the answer is 405 with an Allow header rather than 404.
  EXPECT_EQ(wrongVerb.status, 405);
  EXPECT_EQ(wrongVerb.headers.Get("Allow"), "DELETE");

  auto tampered = SessionCookie({}, true);
  // Picks a replacement that differs from whatever was there: 'x' becomes 'y' and any other
  // character becomes 'x'. A fixed letter would sometimes leave the cookie unchanged.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'x' ? 'y' : 'x';
  EXPECT_EQ(Send("GET", "/api/users", Cookie(tampered)).status, 401);

  // Outside /api the cookie scheme redirects.
  const auto page = Send("GET", "/dashboard");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.headers.Get("Location"), "/Account/Login?ReturnUrl=%2Fdashboard");
}

// The panel tells an administrator what ended the session from this header:
// no cookie, one past its lifetime, one this server cannot open, or one whose
// account the check refused.
TEST_F(WebHostTest, An401OfTheApiSaysWhyTheSessionIsNotTaken) {
  Start();
  const auto reason = [&](const http::Headers& headers) {
    const auto r = Send("GET", "/api/users", headers);
    EXPECT_EQ(r.status, 401);
    return std::string(r.headers.Get(std::string(kSessionEndedHeader)).value_or("<none>"));
  };
  EXPECT_EQ(reason({}), SessionEnded::Absent);

  auto tampered = SessionCookie({"users.manage"});
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'x' ? 'y' : 'x';
  EXPECT_EQ(reason(Cookie(tampered)), SessionEnded::Unreadable);

  // Sealed with this server's key eight days ago: a week is its lifetime.
  test_support::ManualClock past(std::chrono::system_clock::now() - std::chrono::hours(24 * 8));
  // A second handler over the same data folder gets the host's key, so its cookie can be opened;
  // with another key the reason would be Unreadable instead of Expired. The clock is held by
  // pointer, so `past` must outlive `old`.
  WebAuthenticationOptions earlier;
  earlier.dataFolder = folder_ / "data";
  earlier.sso.Authority = oidc_->Issuer();
  earlier.sso.CaBundlePath = oidc_->CaPath();
  earlier.clock = &past;
  const auto old = ConfigureAuthentication(earlier).cookies;
  web::db::UserEntity user;
  user.Id = 7;
  user.SubjectId = kUserGuid;
  user.Username = "admin";
  http::Response signedIn;
  old->SignIn(http::Request{}, signedIn,
              http::ClaimsPrincipal(BuildClaimsIdentity(user, {"users.manage"})));
  const std::string header(*signedIn.headers.Get("Set-Cookie"));
  EXPECT_EQ(reason(Cookie(header.substr(0, header.find(';')))), SessionEnded::Expired);

  // Outside the API the cookie scheme redirects and says nothing.
  EXPECT_FALSE(Send("GET", "/dashboard", Cookie(tampered))
                   .headers.Contains(std::string(kSessionEndedHeader)));
}

// Besides the right key this pins how the header is read: extra spaces around the key are ignored,
// the scheme name is case-sensitive, and a key one character too long or too short is refused.
TEST_F(WebHostTest, ApiKeyOpensOnlyTheModsGroup) {
  Start();
  EXPECT_EQ(Send("GET", "/api/mods/", Auth(std::string("ApiKey ") + kApiKey)).status, 200);
  EXPECT_EQ(Send("GET", "/api/mods", Auth(std::string("ApiKey   ") + kApiKey + "  ")).status, 200);
  EXPECT_EQ(Send("GET", "/api/mods/", Auth(std::string("apikey ") + kApiKey)).status, 401);
  EXPECT_EQ(Send("GET", "/api/mods/", Auth(std::string("ApiKey ") + kApiKey + "x")).status, 401);
  EXPECT_EQ(Send("GET", "/api/mods/", Auth("ApiKey s3cret-automation-ke")).status, 401);
  for (const char* path : {"/api/admin/status", "/api/users/"}) {
    EXPECT_EQ(Send("GET", path, Auth(std::string("ApiKey ") + kApiKey)).status, 401) << path;
  }
  // The connect route wants a game ticket, so a valid key answers 401 here, as on the admin
  // routes.
  EXPECT_EQ(Send("POST", "/api/game/connect", Auth(std::string("ApiKey ") + kApiKey)).status, 401);
  // A session cookie or a game ticket opens the mods group too.
  EXPECT_EQ(Send("GET", "/api/mods/", Cookie(SessionCookie({}))).status, 200);
  EXPECT_EQ(Send("GET", "/api/mods/", Auth("Bearer " + oidc_->IssueGameTicket(kUserGuid))).status,
            200);
}

TEST_F(WebHostTest, WithoutAConfiguredKeyNoApiKeyPasses) {
  // With no key configured, even the key that other tests use must fail.
  Start({}, std::nullopt);
  EXPECT_EQ(Send("GET", "/api/mods/", Auth(std::string("ApiKey ") + kApiKey)).status, 401);
  // Assigning host_ inside Start would build the new host while the old one still ran on the same
  // folder, so the old one is destroyed first.
  host_.reset();
  // An empty configured key must not equal the empty key in "ApiKey ", or a header without any key
  // would pass.
  Start({}, std::string());
  EXPECT_EQ(Send("GET", "/api/mods/", Auth("ApiKey ")).status, 401);
}

// A ticket opens the game route but no admin or users route, and a forged one is answered 401 with
// a Bearer challenge.
TEST_F(WebHostTest, GameTicketsFromTheAuthority) {
  Start();
  const auto ticket = oidc_->IssueGameTicket(kUserGuid);
  const auto ok = Send("POST", "/api/game/connect", Auth("Bearer " + ticket));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kUserGuid);
  EXPECT_EQ(Send("GET", "/api/admin/status", Auth("Bearer " + ticket)).status, 401);
  EXPECT_EQ(Send("GET", "/api/users", Auth("Bearer " + ticket)).status, 401);
  // The same claims go into every forged token, so the three cases differ in how the token is
  // signed and nothing else.
  const boost::json::object claims{
      {"sub", kUserGuid}, {"aud", "gameserver-api"}, {"scope", "gameserver:connect"}};
  for (const char* kind : {"none", "hs256", "unknown-key"}) {
    const auto r =
        Send("POST", "/api/game/connect", Auth("Bearer " + oidc_->ForgeToken(kind, claims)));
    EXPECT_EQ(r.status, 401) << kind;
    EXPECT_TRUE(
        http::StartsWithIgnoreCase(r.headers.Get("WWW-Authenticate").value_or(""), "Bearer"))
        << kind;
  }
  // Correctly issued, so the caller is known and the answer is 403, not 401. The scope claim holds
  // two words, and the policy does not accept it although one of them is the wanted scope.
  const auto noScope = oidc_->IssueToken(
      {{"sub", kUserGuid}, {"aud", "gameserver-api"}, {"scope", "openid gameserver:connect"}});
  EXPECT_EQ(Send("POST", "/api/game/connect", Auth("Bearer " + noScope)).status, 403);
}

TEST_F(WebHostTest, TheNinthPinCheckInAWindowIsRefused) {
  Start();
  // Eight checks fit in one window; the handler always answers 200, so the 429 that follows can
  // come from the limiter alone.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Send("POST", "/api/setup/verify-pin").status, 200) << i;
  const auto refused = Send("POST", "/api/setup/verify-pin");
  EXPECT_EQ(refused.status, 429);
  const auto retry = refused.headers.Get("Retry-After");
  ASSERT_TRUE(retry.has_value());
  // The wait must be usable: zero would invite an immediate retry, and more than 60 seconds would
  // be longer than the window.
  EXPECT_GT(std::stoi(std::string(*retry)), 0);
  EXPECT_LE(std::stoi(std::string(*retry)), 60);
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused.body, R"({"Code":"RateLimit.Exceeded"})");
  // The refusal belongs to the PIN policy, so an unlimited route keeps answering the same client.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Send("GET", "/ping").status, 200);

  const auto ticket = Auth("Bearer " + oidc_->IssueGameTicket(kUserGuid));
  // The connect policy counts on its own: ten calls pass although the PIN limit is already spent,
  // and the eleventh is refused.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Send("POST", "/api/game/connect", ticket).status, 200) << i;
  EXPECT_EQ(Send("POST", "/api/game/connect", ticket).status, 429);
}

// Anyone can be rate limited at will; each refusal used to write its own
// Warning, to the console and every live-log subscriber. A burst of them now
// writes the first line only, and the next one counts the rest.
TEST_F(WebHostTest, RateLimitRefusalsAreLoggedAtACappedRate) {
  Start();
  // Capturing has to begin before the first refusal, as that is the one sure to be logged.
  platform::logging::ScopedCapture capture;
  // Uses up the window's eight permits, so that all thirty calls below are refused.
  for (int i = 0; i < 8; ++i) Send("POST", "/api/setup/verify-pin");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Send("POST", "/api/setup/verify-pin").status, 429);
  const auto messages = capture->Messages();
  const auto lines = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("Rate limit exceeded") != std::string::npos;
  });
  EXPECT_GE(lines, 1);
  // Two lines are allowed because the burst may run past the end of a second; one line per refusal
  // would give thirty.
  EXPECT_LE(lines, 2) << "one a second";
}

// A body is read by the connection and the answer comes once it is all
// here, with the headers the middleware add; one user may have a few bodies
// in flight at a time, the next is refused before its body, and another
// user is not held back by them.
TEST_F(WebHostTest, BodiesInFlightAreBoundedPerUserAndAnsweredWhenTheyArrive) {
  WebOptions listed;
  listed.CorsOrigins = {"https://panel.example"};
  Start(listed);
  // Builds the head of an upload without its 1000 bytes. "Expect: 100-continue" makes the server
  // say when it is ready for the body, so the test sees that the request was admitted while the
  // body is still outstanding. A new ticket is issued each time, so the limit has to follow the
  // user and not the token.
  const auto upload = [&](const char* user) {
    return "PUT /api/game/upload HTTP/1.1\r\nHost: x\r\nOrigin: https://panel.example\r\n"
           "Expect: 100-continue\r\nContent-Length: 1000\r\nAuthorization: Bearer " +
           oidc_->IssueGameTicket(user) + "\r\n\r\n";
  };
  constexpr const char* kOtherGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
  // Keeping the connections open with their bodies unsent is what occupies the user's places. They
  // are held by pointer because RawConnection cannot be copied or moved.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kMaxBodiesInFlightPerUser; ++i) {
    held.push_back(std::make_unique<RawConnection>(host_->Port()));
    ASSERT_TRUE(held.back()->Send(upload(kUserGuid)));
    // rfind with position 0 is a prefix test: 0 means that the text starts with the status line,
    // and anything else gives npos.
    ASSERT_EQ(held.back()->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 100", 0), 0u) << i;
  }
  RawConnection refused(host_->Port());
  ASSERT_TRUE(refused.Send(upload(kUserGuid)));
  // Waits for the JSON body and not just the blank line, so the headers are complete as well. No
  // body byte was sent, so the refusal came from the head alone.
  const auto answer = refused.ReadUntil(R"({"Code":"RateLimit.Exceeded"})");
  EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
  EXPECT_NE(answer.find("Retry-After: " + std::to_string(kBodiesInFlightRetryAfter.count())),
            std::string::npos)
      << answer;

  RawConnection other(host_->Port());
  ASSERT_TRUE(other.Send(upload(kOtherGuid)));
  EXPECT_EQ(other.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 100", 0), 0u);
  // Exactly the announced Content-Length, which completes the body and releases the answer.
  ASSERT_TRUE(other.Send(std::string(1000, 'o')));
  // The blank line ends the headers and "1000" is the count from CountingBody, so this match also
  // proves that no byte was lost.
  const auto done = other.ReadUntil("\r\n\r\n1000");
  EXPECT_EQ(done.rfind("HTTP/1.1 200", 0), 0u) << done;
  EXPECT_NE(done.find("Access-Control-Allow-Origin: https://panel.example"), std::string::npos)
      << done;

  // A finished body gives its place back.
  ASSERT_TRUE(held.front()->Send(std::string(1000, 'h')));
  EXPECT_NE(held.front()->ReadUntil("\r\n\r\n1000").find("HTTP/1.1 200"), std::string::npos);
  RawConnection again(host_->Port());
  ASSERT_TRUE(again.Send(upload(kUserGuid)));
  EXPECT_EQ(again.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 100", 0), 0u);
}

// With an index page in wwwroot a page path returns the panel instead of the login redirect seen
// in the first test. Unknown API paths still have to answer 404, not the page.
TEST_F(WebHostTest, AdminPanelFilesAndFallback) {
  const auto www = folder_ / "wwwroot";
  fs::create_directories(www / "assets");
  // Each temporary stream is closed at the end of its statement, so the contents are on disk
  // before the host starts.
  std::ofstream(www / "index.html") << "<!doctype html>panel";
  std::ofstream(www / "assets" / "app.js") << "console.log(1)";
  std::ofstream(www / ".secret") << "SECRET";
  std::ofstream(folder_ / "outside.txt") << "SECRET";
  Start();
  const auto page = Send("GET", "/dashboard/users");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.Get("Content-Type"), "text/html");
  EXPECT_EQ(page.body, "<!doctype html>panel");
  EXPECT_EQ(Send("GET", "/assets/app.js").body, "console.log(1)");
  EXPECT_EQ(Send("GET", "/api/nothing").status, 404);
  EXPECT_EQ(Send("GET", "/api/users/not-a-guid").status, 404);
  EXPECT_EQ(Send("POST", "/api/admin/logs").status, 404);
  // Only the leak is ruled out here: the answer may be any status but 200, and the file's text
  // must not appear in it.
  const auto dotfile = Send("GET", "/.secret");
  EXPECT_NE(dotfile.status, 200);
  EXPECT_EQ(dotfile.body.find("SECRET"), std::string::npos);
  // A missing file name with an extension is no page: the fallback policy asks for a session.
  EXPECT_EQ(Send("GET", "/missing.png").status, 302);
  // "%2e%2e" decodes to "..", which from wwwroot would name outside.txt in the parent folder.
  EXPECT_EQ(Send("GET", "/%2e%2e/outside.txt").body.find("SECRET"), std::string::npos);
}

// The same Origin is sent to a host without and a host with listed origins, and only the second
// may answer with CORS headers.
TEST_F(WebHostTest, CorsOnlyWhenOriginsAreConfigured) {
  http::Headers origin;
  origin.Set("Origin", "https://panel.example");
  Start();
  EXPECT_FALSE(Send("GET", "/ping", origin).headers.Contains("Access-Control-Allow-Origin"));
  host_.reset();
  WebOptions listed;
  listed.CorsOrigins = {"https://panel.example"};
  Start(listed);
  const auto r = Send("GET", "/api/admin/status", origin);
  // The headers have to be on the 401 too; without them a browser would hide the status from the
  // panel's script.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "https://panel.example");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Credentials"), "true");
}

}  // namespace
}  // namespace web::host
