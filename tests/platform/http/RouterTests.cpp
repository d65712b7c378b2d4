/*
 * Checks which endpoint the router picks for a method, path and content type, and what it reports
 * when none fits. Most tests map named handlers whose body is their own name, so running the
 * matched handler tells which route won. The same route table is tried with and without a
 * fallback, because the fallback changes the outcome of near misses. The last test goes through
 * Application, where Plan matches the request and Handle answers from that match.
 */
#include <gtest/gtest.h>

#include "platform/http/Application.h"
#include "platform/http/Router.h"

namespace platform::http {
namespace {

Handler Named(std::string name) {
  // The name is captured by copy because the handler outlives this call.
  return [name](Request&) { return Response::Text(200, name); };
}

// A small table shaped like the web API's: groups, GUID routes, body routes.
void MapRoutes(Router& router, bool withFallback) {
  router.Map("GET", "/ping", Named("ping"));
  auto& users = router.MapGroup("/api/users");
  // The group's "/" answers both "/api/users" and "/api/users/".
  users.MapGet("/", Named("users.list"));
  users.MapGet("/{userGuid:guid}", Named("users.get"));
  users.MapDelete("/{userGuid:guid}", Named("users.delete"));
  users.MapPut("/{userGuid:guid}/permissions", Named("users.permissions"))
      .Accepts({"UpdatePermissionsRequest", false});
  auto& admin = router.MapGroup("/api/admin");
  admin.MapGet("/settings", Named("settings.get"));
  admin.MapPut("/settings", Named("settings.put")).Accepts({"UpdateSettingRequest", false});
  admin.MapDelete("/logs", Named("logs.clear"));
  admin.MapPost("/game-players/{userGuid:guid}/ban", Named("ban"))
      .Accepts({"BanPlayerRequest", true});
  admin.MapPost("/game-players/{userGuid:guid}/kick", Named("kick"));
  // Asking for the same prefix twice is allowed, and the routes of both calls are served.
  router.MapGroup("/api/mods").MapGet("/", Named("mods.list"));
  router.MapGroup("/api/mods").MapGet("/{modId}", Named("mods.get"));
  // The nonfile constraint keeps paths that look like files, such as "/missing.png", out of the
  // fallback, so they stay 404.
  if (withFallback) router.MapFallback("{*path:nonfile}", Named("fallback"));
  // Build comes after the last Map and before the first Match.
  router.Build();
}

// One row of a match table. `endpoint` is empty when nothing matched, and `allow` is the expected
// method list joined with commas. The pointers are not owned, so strings built for a row must
// outlive the table.
struct Case {
  const char* method;
  const char* path;
  const char* contentType;  // nullptr: none sent
  RouteMatch::Outcome outcome;
  const char* endpoint;  // the matched route's handler name
  const char* allow;
};

// Matches the case and runs the winning handler on a blank request to learn its name. The match
// goes out through the parameter so that the caller can check the outcome and methods too; its
// endpoint is used only after Matched.
std::string RunCase(const Router& router, const Case& c, RouteMatch& match) {
  // An absent content type stays nullopt, which is not the same as an empty one.
  std::optional<std::string_view> ct;
  if (c.contentType) ct = c.contentType;
  match = router.Match(c.method, c.path, ct);
  if (match.outcome != RouteMatch::Outcome::Matched) return {};
  Request r;
  return match.endpoint->handler(r).body;
}

constexpr auto M = RouteMatch::Outcome::Matched;
constexpr auto NF = RouteMatch::Outcome::NotFound;
constexpr auto NA = RouteMatch::Outcome::MethodNotAllowed;
constexpr auto UM = RouteMatch::Outcome::UnsupportedMediaType;
constexpr const char* kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

TEST(Router, MatchesWithoutFallback) {
  Router router;
  MapRoutes(router, false);
  const std::string guidPath = std::string("/api/users/") + kGuid;
  // The same GUID as kGuid in upper case and without dashes; the guid constraint takes both forms.
  const std::string guidN = "/api/users/3F2504E04F8911D39A0C0305E82C3301";
  const std::string ban = std::string("/api/admin/game-players/") + kGuid + "/ban";
  const std::string kick = std::string("/api/admin/game-players/") + kGuid + "/kick";
  // The rows pin down the finer rules: literal segments ignore case, a charset parameter or a
  // "+json" suffix still counts as JSON, and a missing content type does not refuse the request
  // here. The kick route declares no body, so "text/plain" does not matter to it, while the same
  // type on the settings PUT is refused.
  const Case cases[] = {
      {"GET", "/ping", nullptr, M, "ping", ""},
      {"GET", "/api/users", nullptr, M, "users.list", ""},
      {"GET", "/api/users/", nullptr, M, "users.list", ""},
      {"GET", "/api/mods", nullptr, M, "mods.list", ""},
      {"GET", "/api/mods/", nullptr, M, "mods.list", ""},
      {"GET", "/api/mods/some-mod", nullptr, M, "mods.get", ""},
      {"GET", "/API/ADMIN/SETTINGS", nullptr, M, "settings.get", ""},
      {"GET", guidPath.c_str(), nullptr, M, "users.get", ""},
      {"GET", guidN.c_str(), nullptr, M, "users.get", ""},
      {"GET", "/api/users/not-a-guid", nullptr, NF, "", ""},
      {"POST", "/api/admin/logs", nullptr, NA, "", "DELETE"},
      {"POST", "/api/admin/settings", nullptr, NA, "", "GET,PUT"},
      {"PUT", "/api/admin/settings", "text/plain", UM, "", ""},
      {"PUT", "/api/admin/settings", "application/json", M, "settings.put", ""},
      {"PUT", "/api/admin/settings", "Application/JSON; charset=utf-8", M, "settings.put", ""},
      {"PUT", "/api/admin/settings", "application/problem+json", M, "settings.put", ""},
      {"PUT", "/api/admin/settings", nullptr, M, "settings.put", ""},
      {"POST", ban.c_str(), nullptr, M, "ban", ""},
      {"POST", kick.c_str(), "text/plain", M, "kick", ""},
      {"GET", "/nothing/here", nullptr, NF, "", ""},
      {"GET", "/dashboard", nullptr, NF, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteMatch match;
    const auto name = RunCase(router, c, match);
    EXPECT_EQ(match.outcome, c.outcome);
    EXPECT_EQ(name, c.endpoint);
    std::string allow;
    // The comma goes only between entries: GET and then PUT gives "GET,PUT". Order matters to the
    // comparison.
    for (const auto& m : match.allow) allow += (allow.empty() ? "" : ",") + m;
    EXPECT_EQ(allow, c.allow);
  }
}

TEST(Router, FallbackTakesWhatNoRouteServes) {
  Router router;
  MapRoutes(router, true);
  const std::string ban = std::string("/api/admin/game-players/") + kGuid + "/ban";
  // With a fallback mapped, a wrong method or content type no longer ends in a refusal: the POST
  // to the logs route and the "text/plain" PUT both land in the fallback. So does a ban without a
  // content type, which matched its own route in the table without a fallback.
  const Case cases[] = {
      {"GET", "/dashboard/users", nullptr, M, "fallback", ""},
      {"GET", "/", nullptr, M, "fallback", ""},
      {"POST", "/api/admin/logs", nullptr, M, "fallback", ""},
      {"PUT", "/api/admin/settings", "text/plain", M, "fallback", ""},
      {"PUT", "/api/admin/settings", "application/json", M, "settings.put", ""},
      {"POST", ban.c_str(), nullptr, M, "fallback", ""},
      {"POST", ban.c_str(), "application/json", M, "ban", ""},
      {"GET", "/missing.png", nullptr, NF, "", ""},
      {"GET", "/api/users/not-a-guid", nullptr, M, "fallback", ""},
      {"GET", "/api/users", nullptr, M, "users.list", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteMatch match;
    // RunCase fills `match`, so it has to run before the outcome is checked.
    EXPECT_EQ(RunCase(router, c, match), c.endpoint);
    EXPECT_EQ(match.outcome, c.outcome);
  }
}

TEST(Router, CapturesDecodedParametersAndAppliesGroupConventionsFirst) {
  Router router;
  auto& group = router.MapGroup("/api/mods");
  group.RequireAuthorization("AnyAuthenticatedPolicy").WithTags({"Mods"});
  // AllowAnonymous does not erase the policy inherited from the group: the endpoint carries both,
  // as checked below.
  group.MapGet("/{modId}", Named("get")).RequireRateLimiting("limit").AllowAnonymous();
  router.Build();
  const auto match = router.Match("GET", "/api/mods/a%20b", std::nullopt);
  ASSERT_EQ(match.outcome, RouteMatch::Outcome::Matched);
  ASSERT_EQ(match.values.size(), 1u);
  // "%20" arrives decoded as one space.
  EXPECT_EQ(match.values[0].second, "a b");
  EXPECT_EQ(match.endpoint->authorizationPolicy, "AnyAuthenticatedPolicy");
  EXPECT_TRUE(match.endpoint->allowAnonymous);
  EXPECT_EQ(match.endpoint->rateLimitPolicy, "limit");
  EXPECT_EQ(match.endpoint->tags, std::vector<std::string>{"Mods"});
  // "zz" is not a pair of hex digits, so the path matches no route at all instead of being
  // captured undecoded.
  EXPECT_EQ(router.Match("GET", "/api/mods/a%zz", std::nullopt).outcome,
            RouteMatch::Outcome::NotFound);
}

TEST(Router, RefusesMalformedPatterns) {
  // In order: an unclosed brace, an unknown constraint, a catch-all that is not last, an empty
  // segment, and a parameter glued to literal text. Map itself must throw, before any Build.
  for (const char* bad : {"/a/{", "/a/{x:unknown}", "/{*rest}/more", "/a//b", "/a{b}"}) {
    Router router;
    EXPECT_THROW(router.Map("GET", bad, Named("x")), std::invalid_argument) << bad;
  }
}

// The plan's match is the one the handler gets: a request is matched once,
// on the connection's thread, however many steps read its route afterwards.
TEST(Application, AnswersAPlannedRequestWithThePlansMatch) {
  Application app;
  app.Routes().Map("GET", "/api/mods/{modId}", [](Request& r) {
    return Response::Text(200, std::string(r.RouteValue("modId").value_or("")));
  });
  // This path has PUT and POST but no GET, so the GET below gets 405 with both methods in Allow,
  // in the order they were mapped.
  app.Routes().Map("PUT", "/api/admin/settings", Named("settings.put"));
  app.Routes().Map("POST", "/api/admin/settings", Named("settings.post"));
  app.Build();
  struct PlanCase {
    const char* method;
    const char* path;
    int status;
    const char* body;
    // nullptr means the answer must carry no Allow header, not an empty one.
    const char* allow;
  };
  const PlanCase cases[] = {
      {"GET", "/api/mods/a%20b", 200, "a b", nullptr},
      {"GET", "/api/admin/settings", 405, "", "PUT, POST"},
      {"GET", "/nothing", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request request;
    request.method = c.method;
    request.path = c.path;
    // Plan matches on the method and path, so both are set before it.
    app.Plan(request);
    // Were it matched again, this path would find another route.
    request.path = "/api/mods/other";
    // A second match would answer all three cases with 200 and the body "other", so each expected
    // row can only come from the planned one.
    const auto response = app.Handle(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.Get("Allow"),
              c.allow ? std::optional<std::string_view>(c.allow) : std::nullopt);
  }
}

}  // namespace
}  // namespace platform::http
