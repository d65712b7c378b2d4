/*
 * Sends requests through the real route table with fake handlers and checks what happens around
 * them: how query, route and body values are bound, which status and log event a failure gives,
 * and when a transaction begins, commits or rolls back. Options supplies a unit of work that
 * counts into the fixture, so a test can tell whether the transaction filter ran at all. The last
 * test covers relay calls that are given up and answered 503.
 */
#include <chrono>
#include <condition_variable>
#include <latch>
#include <thread>
#include <utility>

#include "RoutingFixture.h"
#include "multiplayer/PendingActionScheduler.h"
#include "platform/logging/CaptureSink.h"
#include "web/db/ConnectionString.h"
#include "web/routing/RelayCall.h"

namespace web::routing::testing {
namespace {

constexpr const char* kGuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// DELETE on this path reaches the unban handler, a route that runs inside the transaction filter.
const std::string kBan = std::string("/api/admin/game-players/") + kGuid + "/ban";

// A real unit of work on a temp SQLite file that counts its transactions.
class CountingUnitOfWork final : public web::db::IUnitOfWork {
 public:
  // The counters are references into the fixture, because a unit of work is gone after its request
  // while the totals are read later. They are atomic since the server's threads write them and the
  // test thread reads them.
  CountingUnitOfWork(const std::string& file, std::atomic<int>& begun, std::atomic<int>& committed,
                     std::atomic<int>& rolledBack)
      : inner_(web::db::ParseConnectionString("Data Source=" + file)),
        begun_(begun),
        committed_(committed),
        rolledBack_(rolledBack) {}
  SQLite::Database& Connection() override { return inner_.Connection(); }
  bool HasTransaction() const override { return inner_.HasTransaction(); }
  void BeginTransaction() override {
    inner_.BeginTransaction();
    // Counts after the inner call, here and in the two methods below, so a begin, commit or
    // rollback that throws is not counted as done.
    ++begun_;
  }
  void Commit() override {
    inner_.Commit();
    ++committed_;
  }
  void Rollback() override {
    inner_.Rollback();
    ++rolledBack_;
  }

 private:
  web::db::UnitOfWork inner_;
  std::atomic<int>& begun_;
  std::atomic<int>& committed_;
  std::atomic<int>& rolledBack_;
};

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests look for binder events by template, and without this override those written at
    // Debug level could be filtered out before a capture sees them.
    platform::logging::Pipeline::Instance().Override(std::string(kBinderCategory),
                                                     platform::logging::Level::Debug);
  }

  RouteOptions Options() {
    RouteOptions options;
    // Makes a new unit of work on each call over the same file. It captures the fixture, which
    // outlives the server because each test declares the server as a local.
    options.unitOfWork = [this] {
      return std::make_unique<CountingUnitOfWork>((folder_.Path() / "web.db").string(), begun_,
                                                  committed_, rolledBack_);
    };
    return options;
  }

  TempFolder folder_{"pipeline"};
  std::atomic<int> begun_{0}, committed_{0}, rolledBack_{0}, calls_{0};
};

TEST_F(PipelineTest, QueryValuesFollowTheParsingRules) {
  FakeHandlers h;
  // The handler runs on a server thread while the test thread reads `seen`, so both take this
  // lock.
  std::mutex mutex;
  std::string seen;
  h.gamePlayers = [&](auto&, auto&, const web::contract::GamePlayersQuery& q) -> HandlerResult {
    std::lock_guard lock(mutex);
    seen = std::to_string(q.offset) + "|" + std::to_string(q.limit) + "|" +
           q.search.value_or("<none>") + "|" + q.scope.value_or("<none>") + "|" +
           std::to_string(static_cast<int>(q.sort)) + "|" +
           std::to_string(static_cast<int>(q.direction)) + "|" +
           (q.activeWithinDays ? std::to_string(*q.activeWithinDays) : "<none>") + "|" +
           (q.onlineOnly ? "true" : "false");
    return http::Response::Status(204);
  };
  const RoutingServer server(h, Options());
  struct Case {
    std::string query;
    int status;
    std::string seen;
  };
  const std::vector<Case> cases{
      {"", 204, "0|50|<none>|<none>|0|0|<none>|false"},
      {"?limit=", 204, "0|50|<none>|<none>|0|0|<none>|false"},
      {"?Limit=%2010%20&offset=%2B3&search=&scope=all", 204, "3|10||all|0|0|<none>|false"},
      {"?limit=abc", 400, ""},
      {"?limit=1e3", 400, ""},
      {"?limit=10.0", 400, ""},
      {"?limit=2147483648", 400, ""},
      {"?limit=5&limit=6", 400, ""},
      {"?limit=&limit=7", 204, "0|7|<none>|<none>|0|0|<none>|false"},
      {"?sort=%201&direction=1", 204, "0|50|<none>|<none>|1|1|<none>|false"},
      {"?sort=Nickname,%20JoinCount", 204, "0|50|<none>|<none>|3|0|<none>|false"},
      {"?sort=nickname", 400, ""},
      {"?sort=42", 204, "0|50|<none>|<none>|42|0|<none>|false"},
      {"?onlineOnly=TRUE&activeWithinDays=-7", 204, "0|50|<none>|<none>|0|0|-7|true"},
      {"?onlineOnly=1", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    platform::logging::ScopedCapture capture;
    {
      std::lock_guard lock(mutex);
      // Emptied before each request, so a refused case that expects "" also proves that the
      // handler did not run.
      seen.clear();
    }
    const auto reply = server.Send("GET", "/api/admin/game-players" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, c.seen);
    // Optional values never write an event.
    EXPECT_TRUE(capture
                    ->WithTemplate("Failed to bind parameter \"{ParameterType} "
                                   "{ParameterName}\" from \"{SourceValue}\".")
                    .empty());
  }
}

// Regression: a value with a malformed percent escape used to be dropped, so
// "?search=zz%ZZ" listed every player and "?limit=%ZZ" took the default limit.
// It must answer 400 without running the handler; a bad escape in a name the
// route does not bind changes nothing.
TEST_F(PipelineTest, AMalformedEscapeInABoundQueryValueAnswers400) {
  FakeHandlers h;
  h.gamePlayers = [&](auto&, auto&, const web::contract::GamePlayersQuery& q) -> HandlerResult {
    ++calls_;
    return http::Response::Text(200, std::to_string(q.limit) + "|" + q.search.value_or("<none>"));
  };
  const RoutingServer server(h, Options());
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // "%41b" decodes to "Ab" and comes back with the default limit as "50|Ab". "LIMIT=5%" shows a
  // cut-off escape under a name matched without regard to case.
  const std::vector<Case> cases{
      {"?search=zz%ZZ", 400, ""},
      {"?limit=%ZZ", 400, ""},
      {"?LIMIT=5%", 400, ""},
      {"?search=a%2", 400, ""},
      {"?search=ok&limit=1%G0", 400, ""},
      {"?lim%ZZit=5", 400, ""},  // a key that cannot be decoded may be any name
      {"?search=%41b", 200, "50|Ab"},
      {"?unused=%ZZ&search=x", 200, "50|x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    calls_ = 0;
    const auto reply = server.Send("GET", "/api/admin/game-players" + c.query);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(calls_, c.status == 200 ? 1 : 0);
  }
}

// Regression: a body declared as UTF-32 or ISO-8859-1 used to answer 500 (the
// decoder threw). Those are read; a character set nobody can decode answers 415.
TEST_F(PipelineTest, BodiesInEveryKnownCharacterSetAreReadAndOthersAnswer415) {
  FakeHandlers h;
  std::mutex mutex;
  std::string seen;
  h.updatePermissions = [&](auto&, auto&, const auto&,
                            const web::contract::UpdatePermissionsRequest& r) -> HandlerResult {
    std::lock_guard lock(mutex);
    // Records the first permission as UTF-8, whatever character set the request was sent in.
    seen = r.Permissions && !r.Permissions->empty() ? r.Permissions->front() : "<none>";
    return http::Response::Status(200);
  };
  const RoutingServer server(h, Options());
  const std::string path = std::string("/api/users/") + kGuid + "/permissions";
  // The second character lies above U+FFFF, so a decoder that kept just 16 bits of each unit would
  // damage it.
  const std::u32string text = U"{\"permissions\":[\"\u00e9\U0001F600\"]}";
  const auto utf32 = [&](bool bigEndian, bool bom) {
    std::string out;
    // The optional byte order mark is put in front as an ordinary code unit, so it gets the same
    // byte order as the text.
    std::u32string all = bom ? std::u32string(1, U'\uFEFF') + text : text;
    for (const char32_t ch : all) {
      for (int k = 0; k < 4; ++k) {
        // Big-endian shifts run 24, 16, 8, 0 and little-endian ones 0, 8, 16, 24. U+00E9 thus
        // becomes 00 00 00 E9 or E9 00 00 00.
        const int shift = bigEndian ? 24 - 8 * k : 8 * k;
        out += static_cast<char>((static_cast<std::uint32_t>(ch) >> shift) & 0xFF);
      }
    }
    return out;
  };
  // The single byte E9 is é in Latin-1 but not valid UTF-8 in this place, so the text can come out
  // right only if the declared character set is used.
  const std::string latin1 = "{\"permissions\":[\"caf\xE9\"]}";
  struct Case {
    std::string contentType;
    std::string body;
    int status;
    std::string seen;
  };
  // Plain "utf-32" without a mark is read as little-endian, while the quoted case has a big-endian
  // mark and follows it. The mark must not reach the JSON parser. An empty charset name counts as
  // unknown and answers 415.
  const std::vector<Case> cases{
      {"application/json; charset=utf-32", utf32(false, false), 200, "\u00e9\U0001F600"},
      {"application/json; charset=UTF-32LE", utf32(false, true), 200, "\u00e9\U0001F600"},
      {"application/json; charset=utf-32be", utf32(true, false), 200, "\u00e9\U0001F600"},
      {"application/json; charset=\"utf-32\"", utf32(true, true), 200, "\u00e9\U0001F600"},
      {"application/json; charset=iso-8859-1", latin1, 200, "caf\u00e9"},
      {"application/json; charset=latin1", latin1, 200, "caf\u00e9"},
      {"application/json; charset=koi8-r", latin1, 415, ""},
      {"application/json; charset=utf-7", "{}", 415, ""},
      {"application/json; charset=", "{}", 415, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    {
      std::lock_guard lock(mutex);
      seen.clear();
    }
    const auto reply = server.Send("PUT", path, c.contentType, c.body);
    EXPECT_EQ(reply.status, c.status);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, c.seen);
  }
  // A UTF-32 text cut inside a code unit still never fails the server.
  EXPECT_EQ(server.Send("PUT", path, "application/json; charset=utf-32", utf32(false, false) + "x")
                .status,
            400);
}

TEST_F(PipelineTest, RequiredRouteValueFailureIsReportedAndAnswered400) {
  FakeHandlers h;
  // Counts its calls, so the test can show that the third request stopped at binding.
  h.getSave = [&](auto&, auto) {
    ++calls_;
    return Named("save");
  };
  const RoutingServer server(h, Options());
  platform::logging::ScopedCapture capture;
  EXPECT_EQ(server.Send("GET", "/api/save/PlayerSave").body, "save");
  // The file type binds by number as well as by name; the lower-case name below matches neither.
  EXPECT_EQ(server.Send("GET", "/api/save/1").body, "save");
  const auto reply = server.Send("GET", "/api/save/playersave");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(calls_, 2);
  const auto events = capture->WithTemplate(
      "Failed to bind parameter \"{ParameterType} {ParameterName}\" from \"{SourceValue}\".");
  // Stops the test here if the count is wrong, because the lines below index the first event. The
  // two good requests must not have written one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, kBinderCategory);
  EXPECT_EQ(events[0].Render(false),
            "Failed to bind parameter \"SaveEndpoints.FileType type\" from \"playersave\".");
}

TEST_F(PipelineTest, JsonBodyFailuresAnswerTheStatusAloneBeforeTheFilterRuns) {
  FakeHandlers h;
  h.updatePermissions = [&](auto&, auto&, const auto&,
                            const web::contract::UpdatePermissionsRequest& r) {
    ++calls_;
    // 99 marks a request without a permissions list and so differs from 0, the size of an empty
    // one.
    return http::Response::Text(200, std::to_string(r.Permissions ? r.Permissions->size() : 99));
  };
  const RoutingServer server(h, Options());
  const std::string path = std::string("/api/users/") + kGuid + "/permissions";
  const std::string json = "application/json";
  platform::logging::ScopedCapture capture;
  struct Case {
    const char* name;
    std::optional<std::string> contentType;
    std::string body;
    int status;
    const char* event;
  };
  // White space counts as a body that fails to parse, whereas the literal null and an empty body
  // both count as no body and share an event. The last case is valid JSON, yet without a content
  // type it is refused with 415 before it is parsed.
  const std::vector<Case> cases{
      {"invalid json", json, "{nope", 400,
       "Failed to read parameter \"{ParameterType} {ParameterName}\" from the request body as "
       "JSON."},
      {"white space only", json, "   ", 400,
       "Failed to read parameter \"{ParameterType} {ParameterName}\" from the request body as "
       "JSON."},
      {"literal null", json, "null", 400,
       "Implicit body inferred for parameter \"{ParameterName}\" but no body was provided. Did "
       "you mean to use a Service instead?"},
      {"json type, no body", json, "", 400,
       "Implicit body inferred for parameter \"{ParameterName}\" but no body was provided. Did "
       "you mean to use a Service instead?"},
      {"no content type with a body", std::nullopt, R"({"permissions":[]})", 415,
       "Expected a supported JSON media type but got \"{ContentType}\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case ties the single expected event to that case, and leaves the last
    // case's events for the checks after the loop.
    capture->Clear();
    const auto reply = server.Send("PUT", path, c.contentType, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(capture->WithTemplate(c.event).size(), 1u);
  }
  EXPECT_EQ(calls_, 0);
  // No transaction was begun, so binding failed before the filter was entered and not inside it.
  EXPECT_EQ(begun_, 0);
  const auto missing =
      capture->WithTemplate("Expected a supported JSON media type but got \"{ContentType}\".");
  // Relies on the case without a content type being last in the table, since each round clears the
  // capture.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Render(false), "Expected a supported JSON media type but got \"(none)\".");

  // Property names match without regard to case: "Permissions" binds here and "permissions" in the
  // next request.
  EXPECT_EQ(server.Send("PUT", path, json, R"({"Permissions":["a","b"]})").body, "2");
  // UTF-16 little-endian of {"permissions":["é"]}.
  std::string utf16;
  for (const char16_t ch : std::u16string(u"{\"permissions\":[\"\u00e9\"]}")) {
    // Low byte first: é is 00E9 and becomes E9 00. The text has no character above U+FFFF, so each
    // one is a single code unit.
    utf16 += static_cast<char>(ch & 0xFF);
    utf16 += static_cast<char>(ch >> 8);
  }
  EXPECT_EQ(server.Send("PUT", path, "application/json; charset=utf-16", utf16).body, "1");
  EXPECT_EQ(calls_, 2);
  // Both good requests committed, which also shows that this route runs inside the transaction
  // filter.
  EXPECT_EQ(committed_, 2);
}

TEST_F(PipelineTest, FilteredRouteRunsTheHandlerInsideATransaction) {
  FakeHandlers h;
  h.unban = [&](auto&, auto&, const auto&) {
    ++calls_;
    return http::Response::Status(204);
  };
  const RoutingServer server(h, Options());
  EXPECT_EQ(server.Send("DELETE", kBan).status, 204);
  // One begin, one commit and one call for a single request: the handler is neither repeated nor
  // run outside the transaction.
  EXPECT_EQ(begun_, 1);
  EXPECT_EQ(committed_, 1);
  EXPECT_EQ(calls_, 1);
}

TEST_F(PipelineTest, NullResultIsA500OnBothPipelinesAndRollsBack) {
  FakeHandlers h;
  h.unban = [&](auto&, web::db::IUnitOfWork& uow, const auto&) -> HandlerResult {
    // Writes something real before returning no result, so the rollback can be checked in the file
    // and not just by the counter.
    uow.Connection().exec("CREATE TABLE IF NOT EXISTS probe(x)");
    uow.Connection().exec("INSERT INTO probe VALUES (1)");
    return std::nullopt;
  };
  h.kick = [](auto&, auto&, const auto&) -> HandlerResult { return std::nullopt; };
  const RoutingServer server(h, Options());
  platform::logging::ScopedCapture capture;
  const auto filtered = server.Send("DELETE", kBan);
  EXPECT_EQ(filtered.status, 500);
  EXPECT_EQ(filtered.body, "");
  // Read before the kick request, so the counts belong to the filtered route alone.
  EXPECT_EQ(rolledBack_, 1);
  EXPECT_EQ(committed_, 0);
  const auto unfiltered =
      server.Send("POST", std::string("/api/admin/game-players/") + kGuid + "/kick");
  EXPECT_EQ(unfiltered.status, 500);
  // A separate connection sees committed data only. Table creation is transactional in SQLite, so
  // the table is normally gone too; tableExists is asked first because counting rows of a missing
  // table would throw.
  SQLite::Database db((folder_.Path() / "web.db").string(), SQLite::OPEN_READWRITE);
  EXPECT_FALSE(db.tableExists("probe") &&
               db.execAndGet("SELECT COUNT(*) FROM probe").getInt() != 0);
}

TEST_F(PipelineTest, HandlerErrorOnAFilteredRouteRollsBack) {
  FakeHandlers h;
  h.grantAdmin = [&](auto&, auto&, const auto&) -> HandlerResult {
    // An exception has to end like a null result: status 500 and a rollback, with the error not
    // escaping the server.
    throw std::runtime_error("boom");
  };
  const RoutingServer server(h, Options());
  platform::logging::ScopedCapture capture;
  EXPECT_EQ(server.Send("POST", std::string("/api/users/") + kGuid + "/admin").status, 500);
  EXPECT_EQ(begun_, 1);
  EXPECT_EQ(rolledBack_, 1);
}

struct Counter {
  // The 7 comes back as the body of the last request, proof that the relay call really ran.
  int value = 7;
};

// A handler's call to a relay thread that does not run it: the scheduler's
// abandoned wait becomes the error the route pipeline answers 503 for.
template <class Scheduler, class F>
auto RunOnStuckRelay(Scheduler& scheduler, F&& function, std::chrono::milliseconds timeout) {
  try {
    // Gives up after the timeout instead of holding the HTTP worker for as long as the relay
    // thread is stuck.
    return scheduler.RunSynchronouslyWithin(multiplayer::WaitLimit{timeout, {}},
                                            std::forward<F>(function));
  } catch (const multiplayer::SchedulerWaitAbandonedError& e) {
    throw RelayUnavailableError(e.what());
  }
}

TEST_F(PipelineTest, RelayCallsTimeOutWith503WhenTheRelayThreadIsNotRunning) {
  Counter counter;
  // Holds a reference to `counter`, which is declared first and so outlives it.
  multiplayer::PendingActionUpdater<Counter&> scheduler(counter, platform::logging::Logger("test"));
  // Owned by a live thread that never runs Update: the relay thread is stuck.
  // It must stay alive: a finished thread's id can be handed to an HTTP worker,
  // which would then count as the owner and run the call inline.
  std::latch bound(1);
  std::jthread owner([&](std::stop_token stop) {
    scheduler.BindToCurrentThread();
    bound.count_down();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so neither a notification nor a spurious wake-up ends the
    // wait; a stop request does. The jthread's destructor makes that request and joins, and as
    // `owner` is declared after the scheduler, this happens before the scheduler is destroyed.
    wake.wait(lock, stop, [] { return false; });
  });
  // Without this wait a request could arrive before the scheduler has an owner, and the call would
  // run inline as it does at the end.
  bound.wait();
  FakeHandlers h;
  h.playersOnline = [&](auto&) -> HandlerResult {
    const int count = RunOnStuckRelay(
        scheduler, [](Counter& c) { return c.value; }, std::chrono::milliseconds(50));
    return http::Response::Text(200, std::to_string(count));
  };
  const RoutingServer server(h, Options());
  platform::logging::ScopedCapture capture;
  // Each refusal says what to do; repeated ones write no more lines.
  for (int i = 0; i < 3; ++i) {
    const auto reply = server.Send("GET", "/api/admin/players/online");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"Code":"Server.Busy"})");
    EXPECT_EQ(reply.retryAfter, "1");
  }
  const auto warnings = capture->WithTemplate(
      "The relay thread did not take {Method} {Path}: {Reason}; answering 503 ({Refused} more "
      "since the last report)");
  // Three refusals in quick succession share one warning, whose {Refused} field is there to count
  // those left unreported.
  EXPECT_EQ(warnings.size(), 1u);
  // EXPECT does not stop the test, so an empty list must not be indexed.
  if (!warnings.empty()) {
    EXPECT_EQ(warnings[0].level, platform::logging::Level::Warning);
  }
  // With no owner left the handler's call runs at once on the HTTP worker, so the same route now
  // answers with the counter's value.
  scheduler.Unbind();
  EXPECT_EQ(server.Send("GET", "/api/admin/players/online").body, "7");
}

}  // namespace
}  // namespace web::routing::testing
