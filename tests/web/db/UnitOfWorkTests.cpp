/*
 * Covers the path from connection string to committed data. ParseConnectionString yields the
 * settings, a UnitOfWork opens its connection on first use and holds at most one transaction, and
 * TransactionFilter wraps a handler in begin and commit, or rollback when something throws. Two
 * units of work on one file stand for competing requests. Results are mostly read back through
 * db.Cli, a separate process that sees only what was committed.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TestDatabase.h"
#include "web/db/ConnectionString.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/SettingsRepository.h"
#include "web/db/TransactionFilter.h"
#include "web/db/UnitOfWork.h"

namespace web::db {
namespace {

using testing::TestDatabase;

TEST(ConnectionString, ReadsTheConfiguredFormAndItsVariants) {
  auto plain = ParseConnectionString("Data Source=/srv/data/web.db;Foreign Keys=True");
  EXPECT_EQ(plain.dataSource, "/srv/data/web.db");
  EXPECT_EQ(plain.mode, OpenMode::ReadWriteCreate);
  EXPECT_EQ(plain.busyTimeout, ConnectionSettings::kDefaultBusyTimeout);

  // Keywords ignore case and inner spaces, blanks around keys and values are dropped, and a
  // trailing semicolon is allowed. The quotes keep the semicolon inside the path.
  auto varied = ParseConnectionString(
      "  datasource = '/a b;c.db' ; FOREIGN KEYS=true;Mode=ReadOnly;Default "
      "Timeout=5;Pooling=False;");
  EXPECT_EQ(varied.dataSource, "/a b;c.db");
  EXPECT_EQ(varied.mode, OpenMode::ReadOnly);
  EXPECT_EQ(varied.busyTimeout, std::chrono::seconds(5));

  // Inside a quoted value a doubled quote stands for one, so the result is it"s.db.
  EXPECT_EQ(ParseConnectionString("Filename=\"it\"\"s.db\"").dataSource, "it\"s.db");
}

TEST(ConnectionString, RefusesWhatItCannotHonour) {
  // Unknown keywords are refused rather than ignored, and so are known ones with values that
  // cannot be met, such as Foreign Keys=False or a negative timeout.
  for (const char* text :
       {"", "Foreign Keys=True", "Data Source=", "Data Source=x;Foreign Keys=False",
        "Data Source=x;Password=secret", "Data Source=x;Colour=blue", "Data Source='x",
        "Data Source=x;Default Timeout=-1", "Data Source=x;Default Timeout=abc",
        "Data Source=x;Mode=Sideways", "Data Source=x;junk", "=x"}) {
    EXPECT_THROW(ParseConnectionString(text), std::invalid_argument) << text;
  }
  // The message may end up in a log, so it must not repeat the password.
  try {
    ParseConnectionString("Data Source=x;Password=hunter2");
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

TEST(UnitOfWork, OpensOnlyWhenUsedWithForeignKeysOn) {
  TestDatabase db;
  UnitOfWork unused(db.Settings());
  EXPECT_FALSE(unused.IsOpen());

  UnitOfWork used(db.Settings());
  // SQLite sets foreign key enforcement per connection, so it is read on this very connection,
  // which the call also opens.
  EXPECT_EQ(used.Connection().execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_TRUE(used.IsOpen());
}

TEST(UnitOfWork, MisuseThrowsTheDesignMessages) {
  TestDatabase db;
  UnitOfWork uow(db.Settings());
  // Returns the text of a logic_error, or "no exception" if the action passes. Other exception
  // types escape and fail the test.
  auto message = [](auto&& action) {
    try {
      action();
    } catch (const std::logic_error& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message([&] { uow.Commit(); }), "No transaction to commit");
  EXPECT_EQ(message([&] { uow.Rollback(); }), "No transaction to rollback");
  uow.BeginTransaction();
  EXPECT_EQ(message([&] { uow.BeginTransaction(); }), "Transaction already started");
  uow.Commit();
  EXPECT_FALSE(uow.HasTransaction());
  uow.BeginTransaction();  // a second transaction after the first has ended
  uow.Rollback();
}

// The write lock is taken at the transaction's first statement, so that work
// before it (a call to another host) holds no lock; a wait that runs out
// fails that statement, and the transaction is then rolled back.
TEST(UnitOfWork, TheWriteLockIsTakenAtTheFirstStatement) {
  TestDatabase db;
  UnitOfWork holder(db.Settings());
  holder.BeginTransaction();
  EXPECT_FALSE(holder.HoldsWriter());
  SettingsRepository(holder).SetAsync("k", "v");
  EXPECT_TRUE(holder.HoldsWriter());
  auto settings = db.Settings();
  // With no wait allowed, the blocked write fails at once instead of after the default timeout.
  settings.busyTimeout = std::chrono::milliseconds(0);
  UnitOfWork other(settings);
  other.BeginTransaction();
  EXPECT_THROW(SettingsRepository(other).SetAsync("k", "other"), SQLite::Exception);
  EXPECT_FALSE(other.HoldsWriter());
  // The failed statement leaves the transaction open, so it must be ended before other can begin
  // again below.
  other.Rollback();
  holder.Rollback();
  other.BeginTransaction();
  SettingsRepository(other).SetAsync("k", "other");
  other.Commit();
  EXPECT_EQ(db.Cli("SELECT Value FROM Settings"), "other");
}

TEST(UnitOfWork, ConcurrentWriterWaitsForTheLockInsteadOfFailing) {
  TestDatabase db;
  UnitOfWork first(db.Settings());
  first.BeginTransaction();
  SettingsRepository(first).SetAsync("k", "first");

  // Signals that the second thread is running, so the commit below does not come before it has
  // even started. It does not prove that the thread is already waiting for the lock; either order
  // must end with "second".
  std::promise<void> started;
  auto second = std::async(std::launch::async, [&] {
    UnitOfWork uow(db.Settings());
    started.set_value();
    TransactionFilter::InvokeAsync(uow, [&] { SettingsRepository(uow).SetAsync("k", "second"); });
  });
  started.get_future().wait();
  first.Commit();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // get() rethrows whatever the writer threw, so a lock error would fail the test here.
  second.get();
  EXPECT_EQ(db.Cli("SELECT Value FROM Settings"), "second");
}

// Four threads with 25 joins each must give one row with JoinCount 100. A count read and written
// back in separate steps could lose joins between threads.
TEST(UnitOfWork, ConcurrentUpsertsOfOnePlayerEndInOneRowCountingEveryJoin) {
  constexpr int kThreads = 4;
  constexpr int kJoinsPerThread = 25;
  TestDatabase db;
  std::vector<std::future<void>> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(std::async(std::launch::async, [&] {
      // Each thread has its own unit of work and so its own connection; only the file is shared.
      UnitOfWork uow(db.Settings());
      GamePlayerRepository players(uow);
      for (int i = 0; i < kJoinsPerThread; ++i) {
        players.UpsertAsync("00000000-0000-0000-0000-000000000001", std::nullopt, std::nullopt);
      }
    }));
  }
  for (auto& writer : writers) {
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    writer.get();
  }
  EXPECT_EQ(db.Cli("SELECT COUNT(*), JoinCount FROM GamePlayers"),
            "1|" + std::to_string(kThreads * kJoinsPerThread));
}

// The inner block ends the unit of work with neither Commit nor Rollback called, and the row must
// be gone afterwards.
TEST(UnitOfWork, DisposingWithATransactionHeldRollsItBack) {
  TestDatabase db;
  {
    UnitOfWork uow(db.Settings());
    uow.BeginTransaction();
    SettingsRepository(uow).SetAsync("k", "v");
  }
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM Settings"), "0");
}

// The filter looks only at whether the handler returns or throws. A returned 404 is an ordinary
// result, so the write made before it is kept.
TEST(TransactionFilter, CommitsAReturnedResultEvenAnErrorOne) {
  TestDatabase db;
  UnitOfWork uow(db.Settings());
  int status = TransactionFilter::InvokeAsync(uow, [&] {
    SettingsRepository(uow).SetAsync("k", "written before deciding");
    return 404;
  });
  EXPECT_EQ(status, 404);
  EXPECT_FALSE(uow.HasTransaction());
  EXPECT_EQ(db.Cli("SELECT Value FROM Settings"), "written before deciding");
}

// Both writes succeed before the throw, so an empty table shows that they were undone together,
// and the handler's own exception reaches the caller.
TEST(TransactionFilter, HandlerThatThrowsAfterTwoWritesLeavesNeither) {
  TestDatabase db;
  UnitOfWork uow(db.Settings());
  EXPECT_THROW(TransactionFilter::InvokeAsync(uow,
                                              [&] {
                                                SettingsRepository repo(uow);
                                                repo.SetAsync("a", "1");
                                                repo.SetAsync("b", "2");
                                                throw std::runtime_error("handler failed");
                                              }),
               std::runtime_error);
  EXPECT_FALSE(uow.HasTransaction());
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM Settings"), "0");
}

// Beginning takes no lock, so the handler does start although another writer holds the file. Its
// first write then fails, which is why ran is true and wrote is false.
TEST(TransactionFilter, FailedBeginFailsTheHandlerAtItsFirstStatement) {
  TestDatabase db;
  UnitOfWork holder(db.Settings());
  holder.BeginTransaction();
  SettingsRepository(holder).SetAsync("k", "holder");
  auto settings = db.Settings();
  settings.busyTimeout = std::chrono::milliseconds(0);
  UnitOfWork uow(settings);
  bool ran = false;
  bool wrote = false;
  EXPECT_THROW(TransactionFilter::InvokeAsync(uow,
                                              [&] {
                                                ran = true;
                                                SettingsRepository(uow).SetAsync("k", "handler");
                                                wrote = true;
                                              }),
               SQLite::Exception);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(uow.HasTransaction());
  holder.Rollback();
}

// A unit of work whose commit fails, as a full disk would make it.
class FailingCommit : public IUnitOfWork {
 public:
  explicit FailingCommit(ConnectionSettings s) : inner_(std::move(s)) {}
  SQLite::Database& Connection() override { return inner_.Connection(); }
  bool HasTransaction() const override { return inner_.HasTransaction(); }
  void BeginTransaction() override { inner_.BeginTransaction(); }
  // Throws without reaching inner_, so the real transaction is still open and the rollback that
  // follows has something to undo.
  void Commit() override { throw std::runtime_error("disk full"); }
  void Rollback() override {
    ++rollbacks;
    inner_.Rollback();
  }
  // Lets the test see that the rollback happened exactly once.
  int rollbacks = 0;

 private:
  UnitOfWork inner_;
};

TEST(TransactionFilter, FailingCommitRollsBackAndPassesTheCommitError) {
  TestDatabase db;
  FailingCommit uow(db.Settings());
  try {
    TransactionFilter::InvokeAsync(uow, [&] { SettingsRepository(uow).SetAsync("k", "v"); });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // Checking the text matters because SQLite::Exception is a runtime_error too; an error from
    // the rollback must not replace the one from the commit.
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(uow.rollbacks, 1);
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM Settings"), "0");
}

}  // namespace
}  // namespace web::db
