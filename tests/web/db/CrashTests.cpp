/*
 * Kills a writing process with SIGKILL and checks that SQLite keeps whole transactions only, once
 * for ordinary writes and once for a migration script. In both tests a forked child works on the
 * database and sends a byte through a pipe at a known point; the parent waits for it, kills and
 * reaps the child, then inspects the file. The byte is what places the kill after a commit or
 * after a script's start, so its order against the work must not change.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "TestDatabase.h"
#include "platform/logging/Logger.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/MigrationRunner.h"
#include "web/db/SettingsRepository.h"
#include "web/db/TransactionFilter.h"

namespace web::db {
namespace {

constexpr int kRowsPerBatch = 200;
constexpr int kMaxBatchesPerChild = 100'000;
constexpr int kReadDeadlineMs = 30'000;

// In the child: commit batches (rows plus a marker setting) forever, telling
// the parent after each commit, until killed.
[[noreturn]] void WriteUntilKilled(const ConnectionSettings& settings, int firstBatch,
                                   int notifyFd) {
  try {
    // The connection is opened here, after the fork, because a SQLite connection must not be
    // carried into a child process.
    UnitOfWork uow(settings);
    GamePlayerRepository players(uow);
    SettingsRepository markers(uow);
    std::string filler(1024, 'n');
    for (int batch = firstBatch; batch < firstBatch + kMaxBatchesPerChild; ++batch) {
      TransactionFilter::InvokeAsync(uow, [&] {
        for (int row = 0; row < kRowsPerBatch; ++row) {
          players.UpsertAsync(fmt::format("b{}-{}", batch, row), filler, std::nullopt);
        }
        markers.SetAsync(fmt::format("batch.{}", batch), "done");
      });
      // Sent only after InvokeAsync has returned, so each byte stands for a committed batch.
      char byte = 1;
      if (::write(notifyFd, &byte, 1) != 1) break;
    }
  } catch (...) {
  }
  ::_exit(1);
}

// Reads `count` notifications, failing if the child stops sending them.
bool AwaitCommits(int fd, int count) {
  for (int i = 0; i < count; ++i) {
    // The deadline applies to each byte. If the child dies, read returns 0 at the end of the pipe;
    // this needs the parent's own copy of the write end to be closed first.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadDeadlineMs) != 1) return false;
    char byte = 0;
    if (::read(fd, &byte, 1) != 1) return false;
  }
  return true;
}

TEST(Reliability, WriterKilledMidTransactionLeavesWholeTransactionsOnly) {
  testing::TestDatabase db;
  auto settings = db.Settings();
  int firstBatch = 0;
  for (int killAfter : {1, 2, 5}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      WriteUntilKilled(settings, firstBatch, fds[1]);
    }
    ::close(fds[1]);
    // The result is kept and asserted after the child is killed and reaped, since an early return
    // would leave it running.
    bool committed = AwaitCommits(fds[0], killAfter);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(committed) << "writer stopped before " << killAfter << " commits";
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(db.Cli("PRAGMA integrity_check"), "ok");
    UnitOfWork uow(settings);
    EXPECT_EQ(uow.Connection().execAndGet("PRAGMA integrity_check").getString(), "ok");
    int batches = 0;
    // Batches are walked up to the first without a marker, which must have no rows either. The
    // hyphen in the pattern keeps batch 1 from counting rows of batch 10.
    for (int batch = firstBatch;; ++batch) {
      auto marker = SettingsRepository(uow).GetAsync(fmt::format("batch.{}", batch));
      auto rows = uow.Connection()
                      .execAndGet(fmt::format(
                          "SELECT COUNT(*) FROM GamePlayers WHERE UserGuid LIKE 'b{}-%'", batch))
                      .getInt();
      if (!marker) {
        EXPECT_EQ(rows, 0) << "half a transaction of batch " << batch;
        break;
      }
      EXPECT_EQ(rows, kRowsPerBatch) << "batch " << batch;
      ++batches;
    }
    EXPECT_GE(batches, killAfter);
    // Skips the killed batch's number: with batches 0 to 2 found, the next child starts at 4.
    firstBatch += batches + 1;
    // The database takes new writes after the crash.
    TransactionFilter::InvokeAsync(uow,
                                   [&] { SettingsRepository(uow).SetAsync("after.crash", "ok"); });
  }
}

// Tells the parent, through a pipe, when the runner starts a given script.
class ScriptStartSink : public platform::logging::ISink {
 public:
  ScriptStartSink(std::string script, int fd) : script_(std::move(script)), fd_(fd) {}
  void Emit(const platform::logging::LogEvent& event) override {
    // The template is compared unfilled, so a reworded message in the runner would make the test
    // fail for want of a byte.
    if (event.messageTemplate != "Executing database script {ScriptName}") return;
    const auto* name = event.Find("ScriptName");
    if (name && platform::logging::ValueText(*name, false) == script_) {
      char byte = 1;
      if (::write(fd_, &byte, 1) != 1) ::_exit(2);
    }
  }

 private:
  std::string script_;
  int fd_;
};

TEST(Reliability, MigrationKilledMidScriptIsAppliedWholeOrNotAtAll) {
  constexpr const char* kBigScript = "Quorvin.Relay.Web.Migrations.008_Big.sql";
  testing::TestDatabase db;
  auto scripts = EmbeddedMigrationScripts();
  scripts.push_back(
      {kBigScript,
       "CREATE TABLE Big (N INTEGER, T TEXT);\r\n"
       "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300000)\r\n"
       "INSERT INTO Big SELECT n, hex(randomblob(16)) FROM c;\r\n"});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    platform::logging::Pipeline::Instance().AddSink(
        std::make_shared<ScriptStartSink>(kBigScript, fds[1]));
    try {
      RunMigrations(db.ConnectionString(), db.Folder(), platform::logging::Logger("test"), scripts);
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  bool started = AwaitCommits(fds[0], 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ASSERT_TRUE(started);

  EXPECT_EQ(db.Cli("PRAGMA integrity_check"), "ok");
  auto journal = db.Cli("SELECT COUNT(*) FROM SchemaVersions");
  auto bigTables = db.Cli("SELECT COUNT(*) FROM sqlite_master WHERE name = 'Big'");
  // Both outcomes are correct, depending on when the kill lands: seven scripts and no table, or
  // eight and every row.
  if (journal == "7") {
    EXPECT_EQ(bigTables, "0");
  } else {
    EXPECT_EQ(journal, "8");
    EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM Big"), "300000");
  }
  // A second run must finish the job from either state, and must not insert the rows twice.
  RunMigrations(db.ConnectionString(), db.Folder(), platform::logging::Logger("test"), scripts);
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM SchemaVersions"), "8");
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM Big"), "300000");
}

}  // namespace
}  // namespace web::db
