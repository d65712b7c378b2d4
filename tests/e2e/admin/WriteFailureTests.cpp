// Writes of the built server while its disk fails under them: the preloaded fault library
// breaks the log's sync (the change is in force but not confirmed on the disk) or every write
// (a full disk, a quota, a file-size limit, an I/O error), and mends it again.

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "AdminServerTest.h"
#include "e2e/support/DiskFaults.h"
#include "e2e/support/Eventually.h"
#include "multiplayer/ConnectionTicket.h"
#include "platform/http/HttpClient.h"
#include "support/RelayTestClient.h"
#include "support/TestFiles.h"
#include "web/service/TestBrowser.h"

namespace write_failure_e2e {
namespace {

using namespace std::chrono_literals;
using platform::http::ClientResponse;

const std::string kListed = "5a1e0000-0000-4000-8000-000000000001";
const std::string kBanned = "5a1e0000-0000-4000-8000-000000000002";
const std::string kNewlyListed = "5a1e0000-0000-4000-8000-000000000003";
const std::string kNewlyBanned = "5a1e0000-0000-4000-8000-000000000004";
const std::string kTicketHolder = "5a1e0000-0000-4000-8000-000000000005";
const std::string kAdministrator = "5a1e0000-0000-4000-8000-0000000000a1";
const std::string kNewAdministrator = "5a1e0000-0000-4000-8000-0000000000a2";

// One write of the panel's, and whether its change is in the database.
struct Write {
  const char* name;
  const char* method;
  std::string path;
  std::string body;
  int status;          // its answer when the disk is well
  std::string stored;  // SQL counting 1 once the change is in the database
};

std::vector<Write> Writes() {
  const std::string players = "/api/admin/game-players/";
  return {
      {"whitelist add", "POST", players + kNewlyListed + "/whitelist", "{}", 204,
       "SELECT COUNT(*) FROM WhitelistedPlayers WHERE UserGuid = '" + kNewlyListed + "'"},
      {"unban", "DELETE", players + kBanned + "/ban", "", 204,
       "SELECT COUNT(*) = 0 FROM BannedPlayers WHERE UserGuid = '" + kBanned + "'"},
      {"settings", "PUT", "/api/admin/settings", R"({"key":"whitelist.enforced","value":"true"})",
       204, "SELECT COUNT(*) FROM Settings WHERE Key = 'whitelist.enforced' AND Value = 'true'"},
      {"granting an administrator", "POST", "/api/users/" + kNewAdministrator + "/admin", "", 200,
       "SELECT COUNT(*) FROM Users WHERE SubjectId = '" + kNewAdministrator + "'"},
      {"permissions", "PUT", "/api/users/" + kAdministrator + "/permissions",
       R"({"permissions":["players.manage"]})", 200,
       "SELECT COUNT(*) FROM UserPermissions p JOIN Users u ON u.Id = p.UserId WHERE u.SubjectId "
       "= '" +
           kAdministrator + "' AND p.Permission = 'players.manage'"},
      {"ban", "POST", players + kNewlyBanned + "/ban", R"({"reason":"disk test"})", 204,
       "SELECT COUNT(*) FROM BannedPlayers WHERE UserGuid = '" + kNewlyBanned + "'"},
      {"whitelist removal", "DELETE", players + kListed + "/whitelist", "", 204,
       "SELECT COUNT(*) = 0 FROM WhitelistedPlayers WHERE UserGuid = '" + kListed + "'"},
  };
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The built server with the fault library preloaded over its data/ folder, with players, a
// ban, a whitelist entry, an administrator to sign in and a game ticket already stored.
class WriteFailures : public e2e::AdminServerTest {
 protected:
  e2e::ServerLaunch Launch() override {
    e2e::ServerLaunch launch;
    launch.env = faults_.Environment();
    return launch;
  }
  void SetUp() override {
    e2e::AdminServerTest::SetUp();
    if (HasFatalFailure()) return;
    {
      SQLite::Database db(Database(), SQLite::OPEN_READWRITE);
      for (const auto& guid : {kListed, kBanned, kNewlyListed, kNewlyBanned}) {
        db.exec("INSERT INTO GamePlayers (UserGuid, Nickname) VALUES ('" + guid + "', 'P')");
      }
    }
    ASSERT_EQ(Admin("POST", "/api/admin/game-players/" + kListed + "/whitelist", "{}").status, 204);
    ASSERT_EQ(Admin("POST", "/api/admin/game-players/" + kBanned + "/ban", "{}").status, 204);
    ASSERT_EQ(Admin("POST", "/api/users/" + kAdministrator + "/admin").status, 200);
    platform::http::ClientRequest connect;
    connect.method = "POST";
    connect.url = Url("/api/game/connect");
    connect.headers.Set("Authorization", "Bearer " + oidc_.IssueGameTicket(kTicketHolder, "T"));
    const auto answer = client_.Send(connect);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ticket_ = multiplayer::ConnectionTicket::Parse(
        std::string_view(boost::json::parse(answer.body).as_object().at("ticket").as_string()));
    ASSERT_TRUE(ticket_);
  }

  std::string Database() const { return (folder_.Root() / "data" / "web.db").string(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  ClientResponse Admin(const std::string& method, const std::string& path, std::string body = {}) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = Url(path);
    r.headers.Set("Cookie", admin_);
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.body = std::move(body);
    return client_.Send(r);
  }
  bool Stored(const Write& write) const {
    SQLite::Database db(Database(), SQLite::OPEN_READONLY);
    return db.execAndGet(write.stored).getInt() == 1;
  }
  // The administrator's sign-in through the authority: the callback's redirect.
  ClientResponse SignIn(web::service::testing::TestBrowser& browser) {
    oidc_.SetNextTokenClaims({{"sub", kAdministrator}, {"name", "Administrator"}});
    return browser.SignIn();
  }
  web::service::testing::TestBrowser Browser() const {
    return web::service::testing::TestBrowser(Url(""), oidc_.CaPath());
  }
  // The stored game ticket opens a connection to the relay, or is refused; each waits only
  // for the outcome it names.
  bool TicketAccepted() {
    relay::testing::RelayTestClient client;
    return client.Connect(port_, relay::testing::OptionsFor(*ticket_)) &&
           client.WaitForHandshake(20s).has_value();
  }
  bool TicketRefused() {
    relay::testing::RelayTestClient client;
    if (!client.Connect(port_, relay::testing::OptionsFor(*ticket_))) return true;
    return client.WaitForDisconnect(20s).has_value() && !client.WaitForHandshake(0ms);
  }

  // Every write of the table while the disk fails: the answer `status` {"code": `code`}, and
  // its change `stored` or not.
  void ExpectEachWriteAnswered(int status, std::string_view code, bool stored) {
    const std::string body = R"({"code":")" + std::string(code) + R"("})";
    for (const auto& write : Writes()) {
      const auto answer = Admin(write.method, write.path, write.body);
      EXPECT_EQ(answer.status, status) << write.name;
      EXPECT_EQ(answer.body, body) << write.name;
      EXPECT_EQ(Stored(write), stored) << write.name;
    }
  }
  // Every write of the table once the disk is well: its own answer, and its change stored.
  void ExpectEachWriteStored() {
    for (const auto& write : Writes()) {
      const auto answer = Admin(write.method, write.path, write.body);
      EXPECT_EQ(answer.status, write.status) << write.name << " " << answer.body;
      EXPECT_TRUE(Stored(write)) << write.name;
    }
  }
  // The sign-in while the disk fails: the callback's redirect to the login page's note, and
  // whether it left a session.
  void ExpectSignInPage(std::string_view code, bool signedIn) {
    auto browser = Browser();
    const auto callback = SignIn(browser);
    EXPECT_EQ(callback.status, 302);
    EXPECT_EQ(callback.headers.Get("Location").value_or(""), "/login?error=" + std::string(code));
    EXPECT_EQ(browser.Cookie("quorvin_session").has_value(), signedIn);
    EXPECT_EQ(browser.Get("/api/auth/me").status, signedIn ? 200 : 401);
  }
  // Writes switching the whitelist off, sent one after the other until one is answered as
  // stored; each before it must be in force and answered as not known to be on the disk.
  // Whether one was stored within the wait.
  bool EventuallyAWriteIsStored() {
    return e2e::Eventually([&] {
      const auto answer =
          Admin("PUT", "/api/admin/settings", R"({"key":"whitelist.enforced","value":"false"})");
      if (answer.status == 204) return true;
      EXPECT_EQ(answer.status, 500) << answer.body;
      EXPECT_EQ(answer.body, R"({"code":"Server.NotDurable"})");
      return false;
    });
  }
  // The failures so far are on the console in capped lines holding `text`, none unhandled.
  void ExpectCappedLines(const std::string& text) {
    const auto output = server_->Output();
    const auto lines = Occurrences(output, text);
    EXPECT_GE(lines, 1u) << output;
    EXPECT_LT(lines, Writes().size()) << output;
    EXPECT_EQ(Occurrences(output, "Unhandled error"), 0u) << output;
  }

  e2e::DiskFaults faults_{folder_.Root() / "data"};
  platform::http::HttpClient client_{[] {
    platform::http::HttpClientOptions options;
    options.timeout = 20s;
    return options;
  }()};
  std::optional<multiplayer::ConnectionTicket> ticket_;
};

// Sent: every kind of write of the panel, and a sign-in, while the log's disk sync fails with
// EIO. Used to happen: only a ban and a whitelist removal answered "Server.NotDurable"; the
// others answered 500 with an empty body and an uncapped "Unhandled error" per request although
// their change was in force, the sign-in's page showed nothing, and a whitelist switched on
// left the tickets of players not on it valid. Must happen: every such write answers 500
// {"code":"Server.NotDurable"} with its change in force (the switch takes the tickets away),
// the sign-in lands signed in on the login page's note, one capped line tells the log, and
// writes are answered as before once the disk works again and a checkpoint has copied the log
// the failed syncs left into the database file.
TEST_F(WriteFailures, AWriteWhoseSyncFailsIsInForceAndAnsweredAsNotDurable) {
  faults_.FailSyncs("EIO");
  ExpectEachWriteAnswered(500, "Server.NotDurable", true);
  EXPECT_TRUE(TicketRefused()) << "the whitelist switch is in force";
  ExpectSignInPage("Server.NotDurable", true);
  ExpectCappedLines("is in force, but the disk did not confirm it");

  faults_.Clear();
  EXPECT_TRUE(EventuallyAWriteIsStored());
  const auto answer = Admin("POST", "/api/admin/game-players/" + kBanned + "/whitelist", "{}");
  EXPECT_EQ(answer.status, 204) << answer.body;
}

// Sent: a write while the log's sync fails with EIO; then the writes of the table once the
// log syncs again while the database file's own flush (a checkpoint's) still fails; then writes
// once every flush works. Used to happen: the first good sync of the log answered the writes
// as stored, although the frames the failed sync had left unwritten may be missing from the
// disk, and a crash then loses every later frame of that log with them. Must happen: every
// write is in force and answered 500 {"code":"Server.NotDurable"} until a checkpoint has
// copied that log into the file and flushed the file. Once the disk mends, the first write
// waits for that checkpoint and is answered as stored (it used to be told NotDurable too, though
// nothing failed any more).
TEST_F(WriteFailures, AfterAFailedLogSyncWritesAreNotDurableUntilACheckpointFlushedTheFile) {
  faults_.FailSyncs("EIO", "-wal");
  const auto first = Admin("POST", "/api/admin/game-players/" + kBanned + "/whitelist", "{}");
  EXPECT_EQ(first.status, 500) << first.body;
  EXPECT_EQ(first.body, R"({"code":"Server.NotDurable"})");

  faults_.FailSyncs("EIO", "data/web.db");
  ExpectEachWriteAnswered(500, "Server.NotDurable", true);
  EXPECT_EQ(Occurrences(server_->Output(), "Unhandled error"), 0u) << server_->Output();

  faults_.Clear();
  const auto mended = Admin("DELETE", "/api/admin/game-players/" + kBanned + "/whitelist");
  EXPECT_EQ(mended.status, 204) << mended.body;
  const auto answer = Admin("POST", "/api/admin/game-players/" + kBanned + "/whitelist", "{}");
  EXPECT_EQ(answer.status, 204) << answer.body;
}

// Sent: every kind of write, then SIGTERM. Must happen: the server stops with exit code 0 and
// leaves every write in web.db itself, with no log beside it, so that a copy of web.db alone
// taken from a stopped server (a backup) holds them all. No commit copies the log into the
// file any more; the stop must.
TEST_F(WriteFailures, AStoppedServerLeavesEveryWriteInTheDatabaseFile) {
  ExpectEachWriteStored();
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  server_.reset();

  const std::filesystem::path database = Database();
  EXPECT_FALSE(std::filesystem::exists(database.string() + "-wal"))
      << "the log is left beside the file";
  test_support::TempFolder copy;
  const auto backup = copy.Path() / "web.db";
  std::filesystem::copy_file(database, backup);
  SQLite::Database db(backup.string(), SQLite::OPEN_READONLY);
  for (const auto& write : Writes()) {
    EXPECT_EQ(db.execAndGet(write.stored).getInt(), 1) << write.name;
  }
}

// Sent: the same writes and sign-in while every write under data/ fails with ENOSPC, then
// again once there is space. Used to happen: each answered 500 with an empty body and logged
// a two-line Error, uncapped. Must happen: each answers 507 {"code":"Server.DiskFull"} with
// nothing of it stored and everything stored before intact, the sign-in lands on the login
// page's note without a session, one capped line tells the log, and once the disk has space
// every write is answered and stored as usual.
TEST_F(WriteFailures, AWriteOnAFullDiskStoresNothingAndIsAnsweredAsDiskFull) {
  faults_.FailWrites("ENOSPC");
  ExpectEachWriteAnswered(507, "Server.DiskFull", false);
  EXPECT_TRUE(TicketAccepted()) << "nothing was switched on";
  ExpectSignInPage("Server.DiskFull", false);
  ExpectCappedLines("the disk is full");

  faults_.Clear();
  ExpectEachWriteStored();
  auto again = Browser();
  EXPECT_EQ(SignIn(again).headers.Get("Location").value_or(""), "/");
}

// Frames of the database's log that the first region of its shared memory index holds: the
// commit of frame 4,063 grows the index's file.
constexpr int kFirstIndexRegionFrames = 4062;

// Sent: the writes and the sign-in while the log holds exactly the frames the first region of
// its shared memory index can name (filled by this process, which holds the file open so that
// no checkpoint empties the log) and the disk has no space to grow the index's file, then again
// once it has. Used to happen: SQLite's "disk I/O error" of the index (its errno ENOSPC) got 500
// with an empty body and an uncapped "Unhandled error" per request. Must happen: each answers
// 507 {"code":"Server.DiskFull"} with nothing of it stored, the sign-in lands on the login
// page's note without a session, one capped line tells the log, and once there is space every
// write is answered and stored as usual.
TEST_F(WriteFailures, AWriteThatCannotGrowTheLogsIndexIsAnsweredAsDiskFull) {
  SQLite::Database filler(Database(), SQLite::OPEN_READWRITE);
  int frames = -1;
  // A hook of its own also keeps this connection from checkpointing the log.
  sqlite3_wal_hook(
      filler.getHandle(),
      [](void* count, sqlite3*, const char*, int n) {
        *static_cast<int*>(count) = n;
        return SQLITE_OK;
      },
      &frames);
  filler.exec("CREATE TABLE LogFiller (Id INTEGER PRIMARY KEY, Counter INTEGER, Bulk BLOB)");
  filler.exec("INSERT INTO LogFiller (Id, Counter) VALUES (1, 0)");
  ASSERT_GT(frames, 0);
  ASSERT_LT(frames, kFirstIndexRegionFrames - 100);
  const int pageSize = filler.execAndGet("PRAGMA page_size").getInt();
  SQLite::Statement bulk(filler, "INSERT INTO LogFiller (Id, Counter, Bulk) VALUES (2, 0, ?)");
  bulk.bind(1, std::string(static_cast<std::size_t>(kFirstIndexRegionFrames - 64 - frames) *
                               static_cast<std::size_t>(pageSize - 8),
                           'f'));
  bulk.exec();
  ASSERT_LT(frames, kFirstIndexRegionFrames);
  // Each of these changes one page: one frame.
  while (frames < kFirstIndexRegionFrames) {
    const int before = frames;
    filler.exec("UPDATE LogFiller SET Counter = Counter + 1 WHERE Id = 1");
    ASSERT_EQ(frames, before + 1);
  }

  faults_.FailWrites("ENOSPC", "-shm");
  ExpectEachWriteAnswered(507, "Server.DiskFull", false);
  ExpectSignInPage("Server.DiskFull", false);
  ExpectCappedLines("the disk is full (disk I/O error");
  EXPECT_NE(server_->Output().find("No space left on device"), std::string::npos)
      << server_->Output();

  faults_.Clear();
  ExpectEachWriteStored();
}

// Sent: the writes, while the server's file-size limit (set from outside, as `prlimit` does)
// keeps it from writing its log, then again once the limit is lifted. Used to happen: the first
// write killed the server with SIGXFSZ. Must happen: the server goes on; each write answers 500
// {"code":"Server.WriteFailed"} with nothing of it stored, one capped line tells the log, and
// once the limit is lifted every write is answered and stored as usual.
TEST_F(WriteFailures, AWritePastTheFileSizeLimitStoresNothingAndIsAnsweredAsWriteFailed) {
  rlimit unlimited{};
  ASSERT_EQ(::prlimit(server_->Pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0);
  // No write of a file may reach past its first KiB: every frame a commit adds to the log lies
  // beyond that, wherever the log stands.
  rlimit limited = unlimited;
  limited.rlim_cur = 1024;
  ASSERT_EQ(::prlimit(server_->Pid(), RLIMIT_FSIZE, &limited, nullptr), 0);
  ExpectEachWriteAnswered(500, "Server.WriteFailed", false);
  ExpectCappedLines("the disk refused the write");

  ASSERT_EQ(::prlimit(server_->Pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
  for (const auto& write : Writes()) {
    const auto answer = Admin(write.method, write.path, write.body);
    EXPECT_EQ(answer.status, write.status) << write.name << " " << answer.body;
    EXPECT_TRUE(Stored(write)) << write.name;
  }
}

// Sent: the panel's reads of the database (the players list, the settings, the users) while
// every read of a file under data/ fails with EIO, each after a write that makes the readers
// go back to the disk. Used to happen: each was answered 500 "Server.WriteFailed" and logged as
// "Nothing of GET ... was written: the disk refused the write", as if a write had failed. Must
// happen: each is answered 500 {"code":"Server.ReadFailed"}, one capped line says the database
// could not be read, none speaks of a write, and once the disk reads again each is answered 200.
TEST_F(WriteFailures, AReadTheDiskRefusesIsAnsweredAsAReadError) {
  const std::vector<std::string> reads{"/api/admin/game-players", "/api/admin/settings",
                                       "/api/users"};
  for (const auto& read : reads) {
    // The change ends what the readers hold of the file: the read goes to the disk.
    ASSERT_EQ(Admin("POST", "/api/admin/game-players/" + kNewlyBanned + "/ban", "{}").status, 204);
    ASSERT_EQ(Admin("DELETE", "/api/admin/game-players/" + kNewlyBanned + "/ban").status, 204);
    faults_.FailReads("EIO");
    const auto answer = Admin("GET", read);
    faults_.Clear();
    EXPECT_EQ(answer.status, 500) << read;
    EXPECT_EQ(answer.body, R"({"code":"Server.ReadFailed"})") << read;
  }
  const auto output = server_->Output();
  EXPECT_GE(Occurrences(output, "the database could not be read"), 1u) << output;
  EXPECT_LT(Occurrences(output, "the database could not be read"), reads.size()) << output;
  EXPECT_EQ(Occurrences(output, "Nothing of GET"), 0u) << output;
  EXPECT_EQ(Occurrences(output, "Unhandled error"), 0u) << output;
  for (const auto& read : reads) EXPECT_EQ(Admin("GET", read).status, 200) << read;
}

// A way the disk refuses every write under data/, and how each write is then answered: nothing
// of it is stored either way.
struct Refusal {
  const char* name;
  const char* error;  // the errno of every write
  int status;
  const char* code;
  const char* line;  // the capped log line's words
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusedWrites : public WriteFailures, public ::testing::WithParamInterface<Refusal> {};

// Sent: the writes and the sign-in while every write under data/ fails with the row's errno,
// then again once the disk works. Used to happen: a quota, a file-size limit (EFBIG) or an I/O
// error got 500 with an empty body and an uncapped "Unhandled error" per request, saying
// nothing of the data. Must happen: each answers the row's code with nothing of it stored and
// everything stored before intact (a quota is the disk's space: 507 "Server.DiskFull"; the
// others 500 "Server.WriteFailed"), the sign-in lands on the login page's note without a
// session, one capped line tells the log, and once the disk works every write is answered and
// stored as usual.
TEST_P(RefusedWrites, StoreNothingAndAreAnsweredSo) {
  const auto& refusal = GetParam();
  faults_.FailWrites(refusal.error);
  ExpectEachWriteAnswered(refusal.status, refusal.code, false);
  EXPECT_TRUE(TicketAccepted()) << "nothing was switched on";
  ExpectSignInPage(refusal.code, false);
  ExpectCappedLines(refusal.line);

  faults_.Clear();
  ExpectEachWriteStored();
  auto again = Browser();
  EXPECT_EQ(SignIn(again).headers.Get("Location").value_or(""), "/");
}

INSTANTIATE_TEST_SUITE_P(
    Disk, RefusedWrites,
    ::testing::Values(
        Refusal{"Quota", "EDQUOT", 507, "Server.DiskFull", "the disk is full"},
        Refusal{"FileSizeLimit", "EFBIG", 500, "Server.WriteFailed", "the disk refused the write"},
        Refusal{"IoError", "EIO", 500, "Server.WriteFailed", "the disk refused the write"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace write_failure_e2e
