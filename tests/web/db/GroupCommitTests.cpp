#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestDatabase.h"
#include "support/WaitFor.h"
#include "web/db/CommitDurability.h"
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

// The writer's log syncs as a test drives them: each fails while `failing` is set, and waits
// while `stalled` is.
class TestDisk {
 public:
  GroupCommitWriter::LogSync Sync() {
    return [this](const std::string&) {
      std::unique_lock lock(mutex_);
      mended_.wait(lock, [&] { return !stalled_; });
      return failing_ ? std::string("Cannot sync: injected I/O error") : std::string();
    };
  }
  void Fail(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  void Stall(bool stalled) {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
    mended_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable mended_;
  bool failing_ = false;
  bool stalled_ = false;
};

// What a unit of work that did not wait for the disk hears of its commits.
struct Heard {
  std::mutex mutex;
  int calls = 0;
  std::optional<std::string> failure;

  CommitDurability::Done Listen() {
    return [this](const CommitNotDurableError* error) {
      std::lock_guard lock(mutex);
      ++calls;
      if (error != nullptr) failure = error->what();
    };
  }
  int Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A commit that does not wait for the disk, and its durability to ask about later.
std::shared_ptr<CommitDurability> CommitWithoutWaiting(
    const std::shared_ptr<SharedDatabase>& shared, const std::string& key) {
  UnitOfWork uow(shared);
  uow.DeferDurability();
  SettingsRepository(uow).SetAsync(key, "v");
  return uow.TakeDurability();
}

// A commit whose sync failed is asked about only after 40 more failing syncs and a good one
// have ended. Used to happen: the writer remembered the last 16 failed syncs, so a waiter
// that looked after 16 more had failed found none covering its commit and was answered as
// stored. Must happen: it hears its own sync's failure, and once the disk mended and a new
// log has begun, a commit hears success.
TEST(GroupCommit, ACommitHearsItsOwnSyncsFailureHoweverManyFailAfterIt) {
  TestDatabase db;
  TestDisk disk;
  const auto shared = std::make_shared<SharedDatabase>(db.Settings(), disk.Sync());
  disk.Fail(true);
  const auto held = CommitWithoutWaiting(shared, "held");
  ASSERT_TRUE(held);
  for (int i = 0; i < 40; ++i) {
    UnitOfWork uow(shared);
    EXPECT_THROW(SettingsRepository(uow).SetAsync("later" + std::to_string(i), "v"),
                 CommitNotDurableError)
        << i;
  }
  disk.Fail(false);
  // A good sync proves nothing of a log the failed ones may have left holes in: its commits
  // are told so until a checkpoint has copied that log into the file and a new log begun,
  // which SQLite does at the first write after a checkpoint that copied the whole log.
  bool proven = false;
  for (int i = 0; i < 50 && !proven; ++i) {
    const auto checkpoints = shared->Writer().WholeCheckpoints();
    UnitOfWork uow(shared);
    try {
      SettingsRepository(uow).SetAsync("proving" + std::to_string(i), "v");
      proven = true;
    } catch (const CommitNotDurableError& error) {
      EXPECT_NE(std::string(error.what()).find("and no checkpoint has yet copied the log"),
                std::string::npos)
          << error.what();
      ASSERT_TRUE(
          test_support::WaitFor([&] { return shared->Writer().WholeCheckpoints() > checkpoints; }));
    }
  }
  ASSERT_TRUE(proven);
  const auto mended = CommitWithoutWaiting(shared, "mended");
  ASSERT_TRUE(mended);
  ASSERT_TRUE(test_support::WaitFor([&] { return shared->Writer().AwaitingSync() == 0; }));
  // The held commit's sync may also have covered the first of the 40.
  EXPECT_GE(shared->Writer().SyncsDone(), 41u);

  Heard heldHeard;
  held->Then(heldHeard.Listen());
  Heard mendedHeard;
  mended->Then(mendedHeard.Listen());
  EXPECT_EQ(heldHeard.Calls(), 1);
  ASSERT_TRUE(heldHeard.failure);
  EXPECT_NE(heldHeard.failure->find("injected I/O error"), std::string::npos) << *heldHeard.failure;
  EXPECT_EQ(mendedHeard.Calls(), 1);
  EXPECT_FALSE(mendedHeard.failure) << *mendedHeard.failure;
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM Settings WHERE Key IN ('held', 'mended')"), "2");
}

// The disk stalls a sync. A commit that does not wait for it is visible at once, hears after
// the writer's bound that the disk has not confirmed it, and hears nothing more when the
// stalled sync ends; a commit made once the disk is well again hears success.
TEST(GroupCommit, ACommitThatDoesNotWaitHearsOnceOfAStalledSync) {
  TestDatabase db;
  TestDisk disk;
  const auto shared = std::make_shared<SharedDatabase>(db.Settings(), disk.Sync());
  disk.Stall(true);
  const auto stalled = CommitWithoutWaiting(shared, "stalled");
  ASSERT_TRUE(stalled);
  EXPECT_EQ(db.Cli("SELECT Value FROM Settings WHERE Key = 'stalled'"), "v");
  Heard heard;
  stalled->Then(heard.Listen());
  EXPECT_EQ(heard.Calls(), 0);
  ASSERT_TRUE(test_support::WaitFor([&] { return heard.Calls() == 1; },
                                    GroupCommitWriter::kMaxDurableWait + std::chrono::seconds(30)));
  {
    std::lock_guard lock(heard.mutex);
    ASSERT_TRUE(heard.failure);
    EXPECT_NE(heard.failure->find("has not finished syncing"), std::string::npos) << *heard.failure;
  }
  const auto syncs = shared->Writer().SyncsDone();
  disk.Stall(false);
  ASSERT_TRUE(test_support::WaitFor([&] { return shared->Writer().SyncsDone() > syncs; }));
  const auto after = CommitWithoutWaiting(shared, "after");
  ASSERT_TRUE(after);
  Heard afterHeard;
  after->Then(afterHeard.Listen());
  ASSERT_TRUE(test_support::WaitFor([&] { return afterHeard.Calls() == 1; }));
  EXPECT_FALSE(afterHeard.failure);
  EXPECT_EQ(heard.Calls(), 1);
}

}  // namespace
}  // namespace web::db
