/*
 * Pins the route table as a whole: which routes exist and in which order, which may be answered
 * without waiting, which take a JSON body, and which run in a transaction. The first three tests
 * only read the table of a server built without handlers. The last one sends requests through
 * every route with a swappable handler and counts what the pipeline asks of a recording unit of
 * work. It then compares that behaviour with the filters listed in the dump, so the declared and
 * the actual transaction handling cannot drift apart unnoticed.
 */
#include <algorithm>
#include <atomic>

#include "RoutingFixture.h"
#include "platform/logging/CaptureSink.h"

namespace web::routing::testing {
namespace {

TEST(RouteTableTest, DumpListsTheThirtyTwoRoutesInRegistrationOrder) {
  const std::vector<std::string> tx{"TransactionFilter"};
  // Order counts, because the whole vector is compared. Each row gives the method, the pattern,
  // the access rule, a text that only verify-pin and connect fill, and the filters. A route added
  // to the server needs a row here at its place of registration, and the expected size below must
  // change with it.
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
      {"GET", "/api/auth/provider", "anonymous", "", {}},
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
  // Both runs must give the same rows, so the web root may not add an entry to the dump.
  for (const bool withWebRoot : {false, true}) {
    SCOPED_TRACE(withWebRoot ? "with wwwroot" : "without wwwroot");
    RoutingServer server({}, {}, withWebRoot ? std::optional(root.Path()) : std::nullopt);
    const auto dump = DumpRouteTable(server.App().Routes());
    // Checking the size first ends the test on a missing or extra route, with the whole table
    // printed, before the row-by-row comparison.
    ASSERT_EQ(dump.size(), 32u) << FormatRouteTable(dump);
    EXPECT_EQ(dump, expected) << FormatRouteTable(dump);
  }
}

// A route that does not declare that it waits is answered on a connection's
// I/O thread, where a handler that blocks stops every other connection. These
// are the only such routes: none reads the database, calls the relay thread
// or another host, or reads more than a small file (the players online is the
// relay's players view, which never waits).
TEST(RouteTableTest, OnlyRoutesThatNeverBlockAreAnsweredOnTheIoThreads) {
  RoutingServer server({});
  std::vector<std::string> inlineRoutes;
  for (const auto* e : server.App().Routes().Endpoints()) {
    // Fallback endpoints are left out, as the list is about the API routes themselves. An endpoint
    // with several methods would be listed under its first one only.
    if (!e->mayWait && !e->isFallback) {
      inlineRoutes.push_back(e->methods.front() + " " + e->pattern.Text());
    }
  }
  const std::vector<std::string> expected{
      "GET /ping",
      "GET /api/mods",
      "GET /api/mods/{modId}",
      "POST /api/auth/logout",
      "GET /api/admin/players/online",
      "GET /api/admin/status",
      "GET /api/admin/logs/stream",
      "DELETE /api/admin/logs",
  };
  EXPECT_EQ(inlineRoutes, expected);
}

// Each endpoint with a body becomes one line of display name, record type and content type, with
// "?" after the type when the body may be absent. The ban route, for example, gives
// "BanPlayerRequest? application/json". Routes that declare no such record, such as PUT
// /api/save/{type}, must not show up at all.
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

// Counts what the pipeline asks of the request's unit of work; the handlers
// below never touch the database itself.
class RecordingUnitOfWork final : public web::db::IUnitOfWork {
 public:
  // Kept outside the unit of work because the factory makes a new object on each call, and the
  // totals must outlive those objects. The members are atomic so that they can be raised on a
  // server thread while the test reads them on its own.
  struct Counts {
    std::atomic<int> begun{0}, committed{0}, rolledBack{0};
  };
  explicit RecordingUnitOfWork(Counts& counts) : counts_(counts) {}
  // Throws rather than returning a database, so a handler that did reach for one would fail
  // visibly.
  SQLite::Database& Connection() override { throw std::logic_error("not used by these handlers"); }
  // The state belongs to this object alone: true from a begin until the next commit or rollback,
  // whatever other units of work have counted.
  bool HasTransaction() const override { return open_; }
  void BeginTransaction() override {
    open_ = true;
    ++counts_.begun;
  }
  void Commit() override {
    open_ = false;
    ++counts_.committed;
  }
  void Rollback() override {
    open_ = false;
    ++counts_.rolledBack;
  }

 private:
  Counts& counts_;
  bool open_ = false;
};

// Whether a route runs in a transaction is decided once per route in the
// table, apart from the filter name the dump shows. Every route is called
// twice, its handler succeeding and then throwing: a transactional route must
// begin and commit, then begin and roll back; every other route must never
// begin. The filter name in the table must say the same.
TEST(RouteTableTest, EveryTransactionalRouteCommitsOrRollsBackAndNoOtherRouteBegins) {
  constexpr const char* kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const std::string player = std::string("/api/admin/game-players/") + kGuid;
  const std::string user = std::string("/api/users/") + kGuid;
  const std::string json = "application/json";
  // The path is what gets sent and the pattern is how the dump lists the route, so "/api/mods/m"
  // is looked up as "/api/mods/{modId}". An empty body means the request is sent without a content
  // type.
  struct Case {
    std::string method;
    std::string path;
    std::string pattern;
    bool transactional;
    std::string body = {};
  };
  // Routes that require a JSON record get a small body that binds, such as {"pin":"1"}. Otherwise
  // the request would be turned away before its handler ran and the call count below would be 0.
  // Ban and whitelist take an optional body and are sent "{}". A new route needs a row here, a
  // handler assignment below and a higher expected count.
  const std::vector<Case> cases{
      {"GET", "/api/setup/status", "/api/setup/status", false},
      {"POST", "/api/setup/verify-pin", "/api/setup/verify-pin", false, R"({"pin":"1"})"},
      {"GET", "/api/mods", "/api/mods", false},
      {"GET", "/api/mods/m", "/api/mods/{modId}", false},
      {"GET", "/api/save/WorldSave", "/api/save/{type}", false},
      {"PUT", "/api/save/WorldSave", "/api/save/{type}", false},
      {"POST", "/api/game/connect", "/api/game/connect", false},
      {"GET", "/api/auth/login", "/api/auth/login", false},
      {"GET", "/api/auth/provider", "/api/auth/provider", false},
      {"GET", "/api/auth/callback", "/api/auth/callback", true},
      {"POST", "/api/auth/logout", "/api/auth/logout", false},
      {"GET", "/api/auth/me", "/api/auth/me", false},
      {"GET", "/api/admin/players/online", "/api/admin/players/online", false},
      {"GET", "/api/admin/status", "/api/admin/status", false},
      {"GET", "/api/admin/game-players", "/api/admin/game-players", false},
      {"POST", player + "/ban", "/api/admin/game-players/{userGuid:guid}/ban", true, "{}"},
      {"DELETE", player + "/ban", "/api/admin/game-players/{userGuid:guid}/ban", true},
      {"POST", player + "/kick", "/api/admin/game-players/{userGuid:guid}/kick", false},
      {"POST", player + "/whitelist", "/api/admin/game-players/{userGuid:guid}/whitelist", true,
       "{}"},
      {"DELETE", player + "/whitelist", "/api/admin/game-players/{userGuid:guid}/whitelist", true},
      {"GET", "/api/admin/logs/stream", "/api/admin/logs/stream", false},
      {"DELETE", "/api/admin/logs", "/api/admin/logs", false},
      {"GET", "/api/admin/settings", "/api/admin/settings", false},
      {"PUT", "/api/admin/settings", "/api/admin/settings", false, R"({"key":"k","value":"v"})"},
      {"GET", "/api/users", "/api/users", false},
      {"GET", user, "/api/users/{userGuid:guid}", false},
      {"DELETE", user, "/api/users/{userGuid:guid}", false},
      {"PUT", user + "/permissions", "/api/users/{userGuid:guid}/permissions", true,
       R"({"permissions":[]})"},
      {"PUT", user + "/superuser", "/api/users/{userGuid:guid}/superuser", true,
       R"({"isSuperuser":false})"},
      {"POST", user + "/admin", "/api/users/{userGuid:guid}/admin", true},
      {"DELETE", user + "/admin", "/api/users/{userGuid:guid}/admin", true},
  };
  // Every route but "/ping", whose answer is fixed and has no handler to swap.
  ASSERT_EQ(cases.size(), 31u);

  // This flag and the call counter are captured by reference in the handler, so they are declared
  // before the server and outlive it.
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};
  // Taking any arguments lets one lambda fit every handler slot, whatever its signature. The
  // return type is spelled out so that each slot gets the same result type.
  const auto handler = [&](auto&&...) -> HandlerResult {
    ++calls;
    if (fail) throw std::runtime_error("handler failed");
    return http::Response::Status(200);
  };
  // All 31 slots are filled, one for each case. A slot left out would answer 501 and leave the
  // call count at 0, which fails its case in both rounds.
  FakeHandlers h;
  h.setupStatus = handler;
  h.verifyPin = handler;
  h.getMods = handler;
  h.downloadMod = handler;
  h.getSave = handler;
  h.putSave = handler;
  h.connect = handler;
  h.login = handler;
  h.provider = handler;
  h.callback = handler;
  h.logout = handler;
  h.me = handler;
  h.playersOnline = handler;
  h.status = handler;
  h.gamePlayers = handler;
  h.ban = handler;
  h.unban = handler;
  h.kick = handler;
  h.whitelist = handler;
  h.unwhitelist = handler;
  h.streamLogs = handler;
  h.clearLogs = handler;
  h.getSettings = handler;
  h.updateSetting = handler;
  h.getUsers = handler;
  h.getUser = handler;
  h.deleteUser = handler;
  h.updatePermissions = handler;
  h.updateSuperuser = handler;
  h.grantAdmin = handler;
  h.revokeAdmin = handler;

  RecordingUnitOfWork::Counts counts;
  RouteOptions options;
  // Every unit of work reports into the same counters, which therefore have to live as long as the
  // server that holds this factory.
  options.unitOfWork = [&counts] { return std::make_unique<RecordingUnitOfWork>(counts); };
  RoutingServer server(h, options);
  const auto dump = DumpRouteTable(server.App().Routes());
  platform::logging::ScopedCapture quiet;  // the 500s log their errors
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Method and pattern are both needed to find the row, because one pattern can be listed under
    // several methods: the ban pattern appears for POST and for DELETE.
    const auto listed = std::find_if(dump.begin(), dump.end(), [&](const RouteDumpEntry& e) {
      return e.method == c.method && e.pattern == c.pattern;
    });
    // Must stop the test here, since the next line dereferences the iterator.
    ASSERT_NE(listed, dump.end());
    // This checks the table's own statement; the counts below check what the pipeline really does.
    EXPECT_EQ(!listed->filters.empty(), c.transactional);
    const std::optional<std::string> type =
        c.body.empty() ? std::nullopt : std::optional<std::string>(json);
    for (const bool failing : {false, true}) {
      SCOPED_TRACE(failing ? "handler throws" : "handler succeeds");
      // Set before each request, because the counters add up across requests. Without the reset,
      // the failing round of a transactional route would see two begins instead of one.
      fail = failing;
      calls = 0;
      counts.begun = counts.committed = counts.rolledBack = 0;
      const auto reply = server.Send(c.method, c.path, type, c.body);
      // Proves that the request got as far as the handler. A route refused earlier would also show
      // zero begins, and could pass for one that runs without a transaction.
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(reply.status, failing ? 500 : 200);
      // A transactional route must count 1 begin, 1 commit and 0 rollbacks when the handler
      // succeeds, and 1, 0 and 1 when it throws. Any other route must stay at 0, 0 and 0 in both
      // rounds, even though its failing handler also gives a 500.
      EXPECT_EQ(counts.begun, c.transactional ? 1 : 0);
      EXPECT_EQ(counts.committed, c.transactional && !failing ? 1 : 0);
      EXPECT_EQ(counts.rolledBack, c.transactional && failing ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace web::routing::testing
