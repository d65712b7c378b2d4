#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "web/db/ConnectionString.h"
#include "web/db/GroupCommitWriter.h"
#include "web/db/UserChanges.h"

namespace web::db {

// One database file as the whole process uses it: the one writer connection
// (its commits batched) and a pool of reader connections, so that a request
// neither opens a connection of its own nor collides with other writers.
class SharedDatabase {
 public:
  // Idle readers kept open; more are opened while a burst needs them.
  static constexpr std::size_t kMaxIdleReaders = 32;

  // `sync` syncs the writer's log (GroupCommitWriter::LogSync; none: the file's own).
  explicit SharedDatabase(ConnectionSettings settings, GroupCommitWriter::LogSync sync = {});

  // The database of `settings` that this process already uses, or a new one;
  // it lives as long as someone holds it. Null for an in-memory database,
  // where every connection is a database of its own.
  static std::shared_ptr<SharedDatabase> For(const ConnectionSettings& settings);

  const ConnectionSettings& Settings() const { return settings_; }
  GroupCommitWriter& Writer() { return writer_; }
  // The users whose rights this process changed, for the session check.
  UserChanges& ChangedUsers() { return changedUsers_; }

  // A reader connection, pooled or new. Throws SQLite::Exception when the
  // file cannot be opened.
  std::unique_ptr<SQLite::Database> TakeReader();
  // Back to the pool; one left inside a transaction is closed instead.
  void ReturnReader(std::unique_ptr<SQLite::Database> reader);

 private:
  const ConnectionSettings settings_;
  GroupCommitWriter writer_;
  UserChanges changedUsers_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
};

}  // namespace web::db
