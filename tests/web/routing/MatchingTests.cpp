/*
 * Sends requests to a routing server whose handlers are fakes that answer with their own name, so
 * the reply body shows which route was chosen. One table of requests is run twice, without and
 * with a web root holding an index page, because that page changes what unmatched requests get.
 * The server is given a factory that opens a unit of work on a SQLite file in a temporary folder.
 * Two smaller tests cover the fixed ping reply and the 501 given by routes that have no handler.
 */
#include "RoutingFixture.h"
#include "web/db/ConnectionString.h"

namespace web::routing::testing {
namespace {

constexpr const char* kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// The same GUID as above in upper case without hyphens. A request carrying this spelling must be
// answered with the hyphenated lower-case one, which proves the value was parsed and not echoed.
constexpr const char* kGuidN = "3F2504E04F8911D39A0C0305E82C3301";

// Sets only the handlers that the table's successful rows reach. A new row expecting 200 from
// another route needs its handler here, since an unset one answers 501.
FakeHandlers NamingHandlers() {
  FakeHandlers h;
  h.getUsers = [](auto&, auto&) { return Named("users.list"); };
  h.getUser = [](auto&, auto&, const web::contract::UserGuidRoute& route) {
    return http::Response::Text(200, "users.get:" + route.userGuid.ToString());
  };
  h.getMods = [](auto&) { return Named("mods.list"); };
  h.getSettings = [](auto&, auto&) { return Named("settings.get"); };
  h.updateSetting = [](auto&, auto&, const auto&) { return Named("settings.put"); };
  // The request is nullopt when the client sent no body, so the two answers tell an absent
  // optional body from a bound one.
  h.ban = [](auto&, auto&, const auto&,
             const std::optional<web::contract::BanPlayerRequest>& request) {
    return http::Response::Text(200, request ? "ban:details" : "ban:none");
  };
  h.kick = [](auto&, auto&, const auto&) { return Named("kick"); };
  return h;
}

struct MatchCase {
  const char* name;
  const char* method;
  std::string path;
  std::optional<std::string> contentType;
  std::string body;
  int status;          // without wwwroot
  std::string answer;  // the body without wwwroot
  int statusWithRoot;
  std::string answerWithRoot;
  // Compared only in the run without a web root. Left empty, it requires the reply to report no
  // allowed methods.
  std::string allow = {};
};

std::vector<MatchCase> Cases() {
  const std::string json = "application/json";
  // With a web root the 405 row, the 415 row and the ban without a content type expect 404, while
  // the unknown page turns from 404 into the index page.
  return {
      {"list without slash", "GET", "/api/users", {}, "", 200, "users.list", 200, "users.list"},
      {"list with slash", "GET", "/api/users/", {}, "", 200, "users.list", 200, "users.list"},
      {"mods without slash", "GET", "/api/mods", {}, "", 200, "mods.list", 200, "mods.list"},
      {"mods with slash", "GET", "/api/mods/", {}, "", 200, "mods.list", 200, "mods.list"},
      {"literals ignore case",
       "GET",
       "/API/ADMIN/SETTINGS",
       {},
       "",
       200,
       "settings.get",
       200,
       "settings.get"},
      {"not a guid", "GET", "/api/users/not-a-guid", {}, "", 404, "", 404, ""},
      {"guid without hyphens",
       "GET",
       std::string("/api/users/") + kGuidN,
       {},
       "",
       200,
       std::string("users.get:") + kGuid,
       200,
       std::string("users.get:") + kGuid},
      {"other verb", "POST", "/api/admin/logs", {}, "", 405, "", 404, "", "DELETE"},
      {"body route with text", "PUT", "/api/admin/settings", "text/plain", "x", 415, "", 404, ""},
      {"body route with json", "PUT", "/api/admin/settings", "Application/JSON; charset=utf-8",
       R"({"key":"k","value":"v"})", 200, "settings.put", 200, "settings.put"},
      {"body route with +json", "PUT", "/api/admin/settings", "application/problem+json",
       R"({"key":"k","value":"v"})", 200, "settings.put", 200, "settings.put"},
      {"optional body, no content type",
       "POST",
       std::string("/api/admin/game-players/") + kGuid + "/ban",
       {},
       "",
       200,
       "ban:none",
       404,
       ""},
      {"optional body given", "POST", std::string("/api/admin/game-players/") + kGuid + "/ban",
       json, R"({"reason":"r"})", 200, "ban:details", 200, "ban:details"},
      {"kick takes any content type", "POST",
       std::string("/api/admin/game-players/") + kGuid + "/kick", "text/plain", "x", 200, "kick",
       200, "kick"},
      {"unknown page", "GET", "/dashboard", {}, "", 404, "", 200, "<html>panel</html>"},
      {"unknown api path", "GET", "/api/nothing", {}, "", 404, "", 404, ""},
      {"ping", "GET", "/ping", {}, "", 200, "pong", 200, "pong"},
  };
}

// A unit of work on a fresh SQLite file: the filtered routes begin and commit a
// transaction around their handler.
RouteOptions DatabaseOptions(const fs::path& file) {
  RouteOptions options;
  // The path is captured as its own string, so the factory stays valid after the argument is gone.
  // Each call builds a new unit of work on the same file.
  options.unitOfWork = [file = file.string()] {
    return std::make_unique<web::db::UnitOfWork>(
        web::db::ParseConnectionString("Data Source=" + file));
  };
  return options;
}

TEST(RouteMatchingTest, OutcomesWithAndWithoutTheAdminPanel) {
  TempFolder root("matching");
  // The temporary stream closes at the end of this statement, so the page is on disk before a
  // server is built.
  std::ofstream(root.Path() / "index.html") << "<html>panel</html>";
  TempFolder data("matching-data");
  for (const bool withWebRoot : {false, true}) {
    const RoutingServer server(NamingHandlers(), DatabaseOptions(data.Path() / "web.db"),
                               withWebRoot ? std::optional(root.Path()) : std::nullopt);
    for (const auto& c : Cases()) {
      SCOPED_TRACE(std::string(c.name) + (withWebRoot ? " (wwwroot)" : " (no wwwroot)"));
      const auto reply = server.Send(c.method, c.path, c.contentType, c.body);
      EXPECT_EQ(reply.status, withWebRoot ? c.statusWithRoot : c.status);
      EXPECT_EQ(reply.body, withWebRoot ? c.answerWithRoot : c.answer);
      if (!withWebRoot) {
        EXPECT_EQ(reply.allow, c.allow);
      }
    }
  }
}

TEST(RouteMatchingTest, PingIsPlainText) {
  const RoutingServer server({});
  const auto reply = server.Send("GET", "/ping");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "pong");
  EXPECT_EQ(reply.contentType, "text/plain; charset=utf-8");
}

// A server built without handlers still matches these routes, and each must give an empty 501
// instead of a 404.
TEST(RouteMatchingTest, RoutesWithoutAHandlerAnswerNotImplemented) {
  TempFolder folder("stubs");
  const RoutingServer server({}, DatabaseOptions(folder.Path() / "web.db"));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/setup/status"},
           {"GET", "/api/admin/status"},
           {"POST", "/api/game/connect"},
           {"DELETE", std::string("/api/users/") + kGuid + "/admin"},
       }) {
    SCOPED_TRACE(method + " " + path);
    const auto reply = server.Send(method, path);
    EXPECT_EQ(reply.status, 501);
    EXPECT_EQ(reply.body, "");
  }
}

}  // namespace
}  // namespace web::routing::testing
