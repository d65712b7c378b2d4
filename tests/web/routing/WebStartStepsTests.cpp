/*
 * Starts the web host with its real start steps and sends it one request per route, checking that
 * each route has a working handler and that the guarded ones refuse a caller without credentials.
 * Both tests walk the same table from EveryRoute and send its rows through Exchange. The fixture
 * supplies a temporary folder for the database and a shared test authority. The host has to be
 * started first, because its port and the administrator's cookie both come from the running
 * service.
 */
#include <set>

#include "RoutingFixture.h"
#include "support/OidcServer.h"
#include "web/WebComposition.h"
#include "web/db/ConnectionString.h"
#include "web/db/UserRepository.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::routing::testing {
namespace {

using relay_test_support::OidcServer;

// The administrator and the player are different accounts on purpose. The user routes in the table
// act on the player, so the administrator never deletes or demotes the account its own session
// depends on.
constexpr const char* kAdminGuid = "9b2f1c1e-5d0a-4c8e-8f3b-2a6d7e9c0b14";
constexpr const char* kPlayerGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Decides which credentials the first test sends: the session cookie for Administrator, a bearer
// ticket for GameClient, nothing for Anonymous. The second test skips the Anonymous rows.
enum class Caller { Anonymous, Administrator, GameClient };

// Rows are aggregate-initialized in this field order, so a plain request gives only the first four
// values. A new field belongs at the end with a default, or the existing rows would shift.
struct RouteCase {
  const char* method;
  std::string path;
  Caller caller;
  std::set<int> answers;  // what the route may answer to this request
  std::string body = {};
  std::string contentType = {};
  bool streamed = false;  // read the header only
};

// One request per route of the web API, each with a caller the route admits
// and the answers its handler may give. None may answer 501, the answer of a
// route whose handler was never bound.
std::vector<RouteCase> EveryRoute() {
  const std::string player = std::string("/api/admin/game-players/") + kPlayerGuid;
  const std::string user = std::string("/api/users/") + kPlayerGuid;
  const std::string json = "application/json";
  const auto admin = Caller::Administrator;
  const auto game = Caller::GameClient;
  const auto anyone = Caller::Anonymous;
  // The first test sends these rows in order to one host, so changes carry over: WorldSave is put
  // before it is read, and a ban, a whitelist entry and an administrator are each added before
  // they are removed. Logout is sent as an anonymous caller, so it does not carry the
  // administrator's cookie that later rows still need.
  return {
      {"GET", "/ping", anyone, {200}},
      {"GET", "/api/setup/status", anyone, {200}},
      {"POST", "/api/setup/verify-pin", anyone, {200, 403, 409}, R"({"pin":"000000"})", json},
      {"GET", "/api/mods", game, {200}},
      {"GET", "/api/mods/no-such-mod", game, {404}},
      {"PUT", "/api/save/WorldSave", game, {204}, "world bytes", "application/octet-stream"},
      {"GET", "/api/save/WorldSave", game, {200, 404}},
      {"POST", "/api/game/connect", game, {200, 403}},
      {"GET", "/api/auth/login", anyone, {302}},
      {"GET", "/api/auth/provider", anyone, {200}},
      {"GET", "/api/auth/callback", anyone, {302}},
      {"POST", "/api/auth/logout", anyone, {200}},
      {"GET", "/api/auth/me", admin, {200}},
      {"GET", "/api/admin/players/online", admin, {200, 503}},
      {"GET", "/api/admin/status", admin, {200}},
      {"GET", "/api/admin/game-players", admin, {200, 503}},
      {"POST", player + "/ban", admin, {204, 404, 503}, R"({"reason":"r"})", json},
      {"DELETE", player + "/ban", admin, {204, 404}},
      {"POST", player + "/kick", admin, {204, 503}},
      {"POST", player + "/whitelist", admin, {204, 404}, R"({"notes":"n"})", json},
      {"DELETE", player + "/whitelist", admin, {204, 404}},
      {"GET", "/api/admin/logs/stream", admin, {200}, {}, {}, true},
      {"DELETE", "/api/admin/logs", admin, {204}},
      {"GET", "/api/admin/settings", admin, {200}},
      {"PUT",
       "/api/admin/settings",
       admin,
       {204},
       R"({"key":"whitelist.enforced","value":"false"})",
       json},
      {"GET", "/api/users", admin, {200}},
      {"GET", user, admin, {200, 404}},
      {"DELETE", user, admin, {204, 404}},
      {"PUT",
       user + "/permissions",
       admin,
       {200, 404},
       R"({"permissions":["players.manage"]})",
       json},
      {"PUT", user + "/superuser", admin, {200, 404}, R"({"isSuperuser":false})", json},
      {"POST", user + "/admin", admin, {200}},
      {"DELETE", user + "/admin", admin, {204, 404}},
  };
}

// A header missing from the answer leaves an empty string, which is how the second test sees that
// a refusal carries no redirect.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string location;
};

// One request on its own connection; for a streamed answer only its header is read.
Reply Exchange(std::uint16_t port, const RouteCase& c, const std::string& authorization,
               const std::string& cookie) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(c.method), c.path, 11);
  request.set(bhttp::field::host, "127.0.0.1");
  // Empty credentials add no header at all, so the server sees a caller without any rather than
  // one with a blank value.
  if (!authorization.empty()) request.set(bhttp::field::authorization, authorization);
  if (!cookie.empty()) request.set(bhttp::field::cookie, cookie);
  if (!c.contentType.empty()) request.set(bhttp::field::content_type, c.contentType);
  request.body() = c.body;
  // Called even without a body: a POST or PUT then carries "Content-Length: 0", while a GET gets
  // no length header.
  request.prepare_payload();
  bhttp::write(stream, request);
  beast::flat_buffer buffer;
  // A parser rather than a plain response, because it allows reading to stop after the header and
  // takes a limit for the body.
  bhttp::response_parser<bhttp::string_body> parser;
  // Up to 1,048,576 bytes of body are accepted; for a longer one the read throws and the test
  // fails.
  parser.body_limit(1024 * 1024);
  if (c.streamed) {
    // An event stream may stay open indefinitely, so waiting for its end could block the test. The
    // connection is dropped when this function returns.
    bhttp::read_header(stream, buffer, parser);
  } else {
    bhttp::read(stream, buffer, parser);
  }
  return {static_cast<int>(parser.get().result_int()),
          std::string(parser.get()[bhttp::field::content_type]),
          std::string(parser.get()[bhttp::field::location])};
}

// GoogleTest makes a new fixture object for each test, so each one gets its own folder and
// database, while the authority is shared by the whole suite.
class WebStartStepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oidc_ = &OidcServer::Shared(); }

  // The web host as the executable starts it, without the relay.
  std::unique_ptr<web::host::WebHostedService> StartHost() {
    web::host::WebOptions options;
    options.ListenAddress = "127.0.0.1";
    // AdministratorCookie builds its connection string from the same folder, which is how its row
    // ends up in the database this host reads.
    options.ConnectionString = web::host::DefaultConnectionString(folder_.Path());
    // The issuer address and the CA path come from the same test authority, so the host is pointed
    // at it and given its certificate bundle.
    options.Sso.Authority = oidc_->Issuer();
    options.Sso.CaBundlePath = oidc_->CaPath();
    auto service = std::make_unique<web::host::WebHostedService>(
        options, web::host::RelayServices{}, folder_.Path(), web::MakeWebStartSteps());
    service->StartAsync({});
    return service;
  }

  // A signed-in superuser whose row exists, so the session check keeps it.
  std::string AdministratorCookie(const web::host::WebHostedService& service) {
    web::db::UnitOfWork uow(
        web::db::ParseConnectionString(web::host::DefaultConnectionString(folder_.Path())));
    web::db::UserRepository users(uow);
    // The last argument makes the row a superuser, so the administrator needs no separate
    // permission rows for the routes in the table.
    users.InsertAsync(kAdminGuid, "admin", std::nullopt, true);
    // Read back rather than assembled here, so the claims are built from what the database
    // actually holds for this user.
    const auto row = users.GetBySubjectIdAsync(kAdminGuid);
    EXPECT_TRUE(row.has_value());
    http::Response response;
    // Signs in directly on the host's own cookie service, without a trip through the authority.
    // Using that instance matters, because the same host must accept the cookie later.
    service.Authentication()->cookies->SignIn(
        http::Request{}, response, http::ClaimsPrincipal(web::host::BuildClaimsIdentity(*row, {})));
    const std::string header(response.headers.Get("Set-Cookie").value_or(""));
    // Keeps the part before the first semicolon: "name=value; Path=/" becomes "name=value", the
    // form a Cookie request header needs. Without a Set-Cookie header the result is empty and
    // Exchange sends no cookie.
    return header.substr(0, header.find(';'));
  }

  // Points at the shared server and does not own it, so the suite has nothing to tear down.
  static inline OidcServer* oidc_ = nullptr;
  // Outlives the host, which is a local of the test body and is destroyed before the fixture
  // removes the folder.
  TempFolder folder_{"start-steps"};
};

// Sends all rows to one host with the credentials each row names, and accepts only the statuses
// listed for it.
TEST_F(WebStartStepsTest, EveryRouteOfTheComposedWebApiAnswers) {
  const auto service = StartHost();
  const auto port = service->Port();
  ASSERT_NE(port, 0);
  const auto cookie = AdministratorCookie(*service);
  const auto ticket = "Bearer " + oidc_->IssueGameTicket(kPlayerGuid);
  const auto cases = EveryRoute();
  // The table's 32 rows are 31 web API routes and "/ping". Adding a route means adding its row and
  // raising this number.
  ASSERT_EQ(cases.size(), 32u);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto reply = Exchange(port, c, c.caller == Caller::GameClient ? ticket : "",
                                c.caller == Caller::Administrator ? cookie : "");
    // Every feature has landed: a 501 is a handler that lost its binding.
    EXPECT_NE(reply.status, 501) << "the route's handler is not bound";
    // No row lists 501, so this check would fail on it too; the separate one above gives the
    // clearer message.
    EXPECT_TRUE(c.answers.contains(reply.status)) << "answered " << reply.status;
    // The body of a streamed answer is never read, so its content type is what shows that the
    // stream was opened.
    if (c.streamed) {
      EXPECT_EQ(reply.contentType, "text/event-stream");
    }
  }
  service->StopAsync({});
}

// Of the 32 rows, the 7 anonymous ones are skipped and the other 25 are sent complete with their
// bodies, lacking only the credentials. A refusal is therefore due to the caller and not to a
// malformed request.
TEST_F(WebStartStepsTest, EveryGuardedRouteRefusesACallerWithoutCredentials) {
  const auto service = StartHost();
  for (const auto& c : EveryRoute()) {
    if (c.caller == Caller::Anonymous) continue;
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto bare = c;
    // A refusal is an ordinary finished response even on the log stream route, so it is read to
    // the end.
    bare.streamed = false;
    const auto reply = Exchange(service->Port(), bare, "", "");
    EXPECT_EQ(reply.status, 401);
    // API callers are to get a bare 401; a Location here would mean they were being sent to a
    // login page.
    EXPECT_EQ(reply.location, "");
  }
  service->StopAsync({});
}

}  // namespace
}  // namespace web::routing::testing
