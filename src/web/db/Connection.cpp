#include "web/db/Connection.h"

#include <limits>
#include <stdexcept>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "web/db/SqliteErrorLog.h"

namespace web::db {

namespace {

// A file that cannot change mode now (another process holds it in a
// transaction, a read-only folder, a VFS without shared memory) keeps the one
// it has: every mode gives the same answers, only slower under load.
void UseWriteAheadLog(SQLite::Database& db) {
  try {
    SQLite::Statement mode(db, "PRAGMA journal_mode = WAL;");
    mode.executeStep();
  } catch (const SQLite::Exception&) {
  }
}

}  // namespace

std::unique_ptr<SQLite::Database> OpenConnection(const ConnectionSettings& settings) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  switch (settings.mode) {
    case OpenMode::ReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case OpenMode::ReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case OpenMode::ReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  WatchSqliteSystemErrors();
  auto timeout = settings.busyTimeout.count();
  if (timeout < 0 || timeout > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("Busy timeout out of range");
  }
  auto db = std::make_unique<SQLite::Database>(settings.dataSource, flags,
                                               static_cast<int>(timeout), settings.vfs);
  db->exec("PRAGMA foreign_keys = ON;");
  if (settings.recursiveTriggers) db->exec("PRAGMA recursive_triggers = ON;");
  if (settings.mode != OpenMode::ReadOnly) UseWriteAheadLog(*db);
  // An answered write must survive a power loss, not only a crash: in WAL
  // mode only FULL syncs the log at every commit.
  db->exec("PRAGMA synchronous = FULL;");
  // No connection copies the log into the file on its own, neither at the
  // commit that fills it nor at its close: a checkpoint flushes the log and the
  // file, and whoever ran it would wait for both. The shared writer's
  // checkpointer does it, on a thread of its own (see WalCheckpointer).
  sqlite3_wal_autocheckpoint(db->getHandle(), 0);
  sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

void CheckpointOnClose(SQLite::Database& connection) {
  sqlite3_db_config(connection.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
}

}  // namespace web::db
