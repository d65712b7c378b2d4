#include "web/db/Connection.h"

#include <limits>
#include <stdexcept>

#include <sqlite3.h>

namespace web::db {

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
  auto timeout = settings.busyTimeout.count();
  if (timeout < 0 || timeout > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("Busy timeout out of range");
  }
  auto db = std::make_unique<SQLite::Database>(settings.dataSource, flags,
                                               static_cast<int>(timeout), settings.vfs);
  db->exec("PRAGMA foreign_keys = ON;");
  if (settings.recursiveTriggers) db->exec("PRAGMA recursive_triggers = ON;");
  return db;
}

}  // namespace web::db
