#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "TestDatabase.h"
#include "web/db/GamePlayerRepository.h"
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
    firstBatch += batches + 1;
    // The database takes new writes after the crash.
    TransactionFilter::InvokeAsync(uow,
                                   [&] { SettingsRepository(uow).SetAsync("after.crash", "ok"); });
  }
}

}  // namespace
}  // namespace web::db
