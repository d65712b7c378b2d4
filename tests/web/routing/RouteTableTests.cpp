#include "RoutingFixture.h"

namespace web::routing::testing {
namespace {

TEST(RouteTableTest, DumpListsTheThirtyOneRoutesInRegistrationOrder) {
  const std::vector<std::string> tx{"TransactionFilter"};
  const std::vector<RouteDumpEntry> expected{
      {"GET", "/ping", "anonymous", "", {}},
      {"GET", "/api/setup/status", "anonymous", "", {}},
      {"POST", "/api/setup/verify-pin", "anonymous", "verify-pin", {}},
      {"GET", "/api/mods", "AnyAuthenticatedPolicy", "", {}},
      {"GET", "/api/mods/{modId}", "AnyAuthenticatedPolicy", "", {}},
      {"GET", "/api/save/{type}", "GameTicketPolicy", "", {}},
      {"PUT", "/api/save/{type}", "GameTicketPolicy", "", {}},
      {"POST", "/api/game/connect", "GameTicketPolicy", "game-connect", {}},
      {"GET", "/api/auth/login", "anonymous", "", {}},
      {"GET", "/api/auth/callback", "anonymous", "", tx},
      {"POST", "/api/auth/logout", "anonymous", "", {}},
      {"GET", "/api/auth/me", "fallback", "", {}},
      {"GET", "/api/admin/players/online", "fallback", "", {}},
      {"GET", "/api/admin/status", "fallback", "", {}},
      {"GET", "/api/admin/game-players", "players.manage", "", {}},
      {"POST", "/api/admin/game-players/{userGuid:guid}/ban", "players.manage", "", tx},
      {"DELETE", "/api/admin/game-players/{userGuid:guid}/ban", "players.manage", "", tx},
      {"POST", "/api/admin/game-players/{userGuid:guid}/kick", "players.manage", "", {}},
      {"POST", "/api/admin/game-players/{userGuid:guid}/whitelist", "players.manage", "", tx},
      {"DELETE", "/api/admin/game-players/{userGuid:guid}/whitelist", "players.manage", "", tx},
      {"GET", "/api/admin/logs/stream", "terminal.access", "", {}},
      {"DELETE", "/api/admin/logs", "terminal.access", "", {}},
      {"GET", "/api/admin/settings", "settings.manage", "", {}},
      {"PUT", "/api/admin/settings", "settings.manage", "", {}},
      {"GET", "/api/users", "users.manage", "", {}},
      {"GET", "/api/users/{userGuid:guid}", "users.manage", "", {}},
      {"DELETE", "/api/users/{userGuid:guid}", "users.manage", "", {}},
      {"PUT", "/api/users/{userGuid:guid}/permissions", "users.manage", "", tx},
      {"PUT", "/api/users/{userGuid:guid}/superuser", "users.manage", "", tx},
      {"POST", "/api/users/{userGuid:guid}/admin", "users.manage", "", tx},
      {"DELETE", "/api/users/{userGuid:guid}/admin", "users.manage", "", tx},
  };
  TempFolder root("table");
  std::ofstream(root.Path() / "index.html") << "<html></html>";
  for (const bool withWebRoot : {false, true}) {
    SCOPED_TRACE(withWebRoot ? "with wwwroot" : "without wwwroot");
    RoutingServer server({}, {}, withWebRoot ? std::optional(root.Path()) : std::nullopt);
    const auto dump = DumpRouteTable(server.App().Routes());
    ASSERT_EQ(dump.size(), 31u) << FormatRouteTable(dump);
    EXPECT_EQ(dump, expected) << FormatRouteTable(dump);
  }
}

TEST(RouteTableTest, BodyRoutesDeclareTheirJsonRecord) {
  RoutingServer server({});
  std::vector<std::string> bodies;
  for (const auto* e : server.App().Routes().Endpoints()) {
    if (e->body) {
      bodies.push_back(e->displayName + " " + e->body->typeName + (e->body->optional ? "?" : "") +
                       " " + e->body->contentType);
    }
  }
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "POST /api/setup/verify-pin VerifyPinRequest application/json",
                        "POST /api/admin/game-players/{userGuid:guid}/ban BanPlayerRequest? "
                        "application/json",
                        "POST /api/admin/game-players/{userGuid:guid}/whitelist "
                        "WhitelistPlayerRequest? application/json",
                        "PUT /api/admin/settings UpdateSettingRequest application/json",
                        "PUT /api/users/{userGuid:guid}/permissions UpdatePermissionsRequest "
                        "application/json",
                        "PUT /api/users/{userGuid:guid}/superuser UpdateSuperuserRequest "
                        "application/json",
                    }));
}

}  // namespace
}  // namespace web::routing::testing
