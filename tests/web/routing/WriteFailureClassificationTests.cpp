#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Exception.h>

#include "web/db/GroupCommitWriter.h"
#include "web/routing/WriteFailure.h"

namespace web::routing {
namespace {

// What each error SQLite gives a route is answered: the disk's space, a refused write, a read
// the disk refused or a database that cannot be opened (with no descriptor left, say), a commit
// in force but not confirmed; and a fault of the route's own, which is not the disk's.
TEST(WriteFailureClassification, EachErrorIsAnsweredAsWhatHappenedToTheData) {
  struct Case {
    const char* name;
    int code;
    std::optional<std::string> answered;  // the error code, none for a fault of the route
  };
  const std::vector<Case> cases{
      {"no space", SQLITE_FULL, "Server.DiskFull"},
      {"a write's I/O error", SQLITE_IOERR_WRITE, "Server.WriteFailed"},
      {"a plain I/O error", SQLITE_IOERR, "Server.WriteFailed"},
      {"a read's I/O error", SQLITE_IOERR_READ, "Server.ReadFailed"},
      {"a short read", SQLITE_IOERR_SHORT_READ, "Server.ReadFailed"},
      {"a read that met EIO", SQLITE_IOERR_CORRUPTFS, "Server.ReadFailed"},
      {"a damaged file", SQLITE_CORRUPT, "Server.ReadFailed"},
      {"a database that cannot be opened", SQLITE_CANTOPEN, "Server.ReadFailed"},
      {"a constraint", SQLITE_CONSTRAINT, std::nullopt},
      {"a busy database", SQLITE_BUSY, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto failure = ClassifyWriteFailure(SQLite::Exception(c.name, c.code));
    ASSERT_EQ(failure.has_value(), c.answered.has_value()) << c.name;
    if (failure) {
      EXPECT_EQ(std::string(failure->code), *c.answered) << c.name;
    }
  }
  const web::db::CommitNotDurableError notDurable("the sync failed", SQLITE_IOERR);
  EXPECT_EQ(ClassifyWriteFailure(notDurable)->code, "Server.NotDurable");
}

}  // namespace
}  // namespace web::routing
