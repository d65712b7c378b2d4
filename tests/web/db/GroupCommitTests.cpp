#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <stdexcept>
#include <vector>

#include "TestDatabase.h"
#include "support/WaitFor.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/SettingsRepository.h"
#include "web/db/SharedDatabase.h"
#include "web/db/TransactionFilter.h"
#include "web/db/UnitOfWork.h"

namespace web::db {
namespace {

using testing::TestDatabase;

constexpr int kWriters = 8;

std::string PlayerGuid(int i) { return fmt::format("00000000-0000-0000-0000-{:012}", i); }

// Writers that came while the turn was held share one commit: each used to
// take the file's lock on its own connection, SQLite's busy handler sleeping
// between tries, and synced its own commit. A turn that fails undoes only its
// own work, and each writer returns only once its commit is in the file.
TEST(GroupCommit, WaitingWritersShareOneCommitAndAFailedTurnUndoesOnlyItsOwn) {
  TestDatabase db;
  const auto shared = SharedDatabase::For(db.Settings());
  ASSERT_TRUE(shared);
  UnitOfWork first(shared);
  first.BeginTransaction();
  SettingsRepository(first).SetAsync("first", "kept");

  std::vector<std::future<void>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [&shared, i] {
      UnitOfWork uow(shared);
      if (i % 2 == 0) {
        GamePlayerRepository(uow).UpsertAsync(PlayerGuid(i), "kept", std::nullopt);
        return;
      }
      TransactionFilter::InvokeAsync(uow, [&] {
        GamePlayerRepository(uow).UpsertAsync(PlayerGuid(i), "undone", std::nullopt);
        throw std::runtime_error("handler failed");
      });
    }));
  }
  ASSERT_TRUE(test_support::WaitFor([&] { return shared->Writer().Waiting() == kWriters; }));
  const auto before = shared->Writer().BatchesCommitted();
  first.Commit();
  for (int i = 0; i < kWriters; ++i) {
    if (i % 2 == 0) {
      EXPECT_NO_THROW(writers[i].get());
    } else {
      EXPECT_THROW(writers[i].get(), std::runtime_error);
    }
  }
  EXPECT_EQ(shared->Writer().BatchesCommitted() - before, 1u);
  EXPECT_EQ(db.Cli("SELECT Value FROM Settings WHERE Key = 'first'"), "kept");
  EXPECT_EQ(db.Cli("SELECT COUNT(*), MIN(Nickname), MAX(Nickname) FROM GamePlayers"),
            fmt::format("{}|kept|kept", kWriters / 2));
}

// A file written by an older server in rollback-journal mode opens, takes
// writes, and is in write-ahead-log mode from then on.
TEST(GroupCommit, AFileInRollbackJournalModeIsTakenOver) {
  TestDatabase db;
  ASSERT_EQ(db.Cli("PRAGMA journal_mode = DELETE"), "delete");
  {
    UnitOfWork uow(db.Settings());
    SettingsRepository(uow).SetAsync("k", "v");
    EXPECT_EQ(uow.Connection().execAndGet("PRAGMA foreign_keys").getInt(), 1);
  }
  EXPECT_EQ(db.Cli("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.Cli("SELECT Value FROM Settings WHERE Key = 'k'"), "v");
}

}  // namespace
}  // namespace web::db
