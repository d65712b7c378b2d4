#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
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

// Writers that came while one held the turn each commit on their own, so a
// failing one undoes only its own work, while the disk syncs are shared: the
// turns used to be savepoints of one batch transaction, which tied every
// turn's fate and answer to the batch's last commit.
TEST(GroupCommit, WaitingWritersCommitAloneAndShareTheirSyncs) {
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
        // Answered only once the write is visible to every reader.
        UnitOfWork reader(shared);
        if (!GamePlayerRepository(reader).GetByUserGuidAsync(PlayerGuid(i))) {
          throw std::logic_error("a committed write was not visible");
        }
        return;
      }
      TransactionFilter::InvokeAsync(uow, [&] {
        GamePlayerRepository(uow).UpsertAsync(PlayerGuid(i), "undone", std::nullopt);
        throw std::runtime_error("handler failed");
      });
    }));
  }
  ASSERT_TRUE(test_support::WaitFor([&] { return shared->Writer().Waiting() == kWriters; }));
  const auto before = shared->Writer().SyncsDone();
  first.Commit();
  for (int i = 0; i < kWriters; ++i) {
    if (i % 2 == 0) {
      EXPECT_NO_THROW(writers[i].get());
    } else {
      EXPECT_THROW(writers[i].get(), std::runtime_error);
    }
  }
  EXPECT_LE(shared->Writer().SyncsDone() - before, static_cast<std::uint64_t>(kWriters / 2 + 1));
  EXPECT_EQ(db.Cli("SELECT Value FROM Settings WHERE Key = 'first'"), "kept");
  EXPECT_EQ(db.Cli("SELECT COUNT(*), MIN(Nickname), MAX(Nickname) FROM GamePlayers"),
            fmt::format("{}|kept|kept", kWriters / 2));
}

// The database cannot grow (as on a full disk) and two writers wait behind a
// third: the write that needs room fails alone, the small ones are kept. As
// savepoints of one batch transaction, SQLite's rollback after the error took
// the small one with it.
TEST(GroupCommit, AWriteThatCannotFitFailsAloneBesideGoodOnes) {
  TestDatabase db;
  const auto shared = SharedDatabase::For(db.Settings());
  ASSERT_TRUE(shared);
  UnitOfWork first(shared);
  TransactionFilter::InvokeAsync(first, [&] {
    const auto pages = first.Connection().execAndGet("PRAGMA page_count").getInt();
    first.Connection().exec(fmt::format("PRAGMA max_page_count = {}", pages + 2));
  });
  first.BeginTransaction();
  SettingsRepository(first).SetAsync("first", "kept");
  auto big = std::async(std::launch::async, [&] {
    UnitOfWork uow(shared);
    SettingsRepository(uow).SetAsync("big", std::string(900 * 1024, 'x'));
  });
  auto small = std::async(std::launch::async, [&] {
    UnitOfWork uow(shared);
    SettingsRepository(uow).SetAsync("small", "kept");
  });
  ASSERT_TRUE(test_support::WaitFor([&] { return shared->Writer().Waiting() == 2; }));
  first.Commit();
  EXPECT_THROW(big.get(), SQLite::Exception);
  EXPECT_NO_THROW(small.get());
  EXPECT_EQ(db.Cli("SELECT group_concat(Key) FROM (SELECT Key FROM Settings ORDER BY Key)"),
            "first,small");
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
