#include "web/db/SqliteErrorLog.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sqlite3.h>

namespace web::db {

namespace {

struct LoggedSystemError {
  int extendedCode = 0;
  int systemErrno = 0;
};

thread_local LoggedSystemError lastLogged;

// The errno in SQLite's text of a failed system call: "os_unix.c:N: (errno) call(path) - text".
int ErrnoOf(const char* message) {
  if (message == nullptr) return 0;
  const char* open = std::strstr(message, ": (");
  if (open == nullptr) return 0;
  char* end = nullptr;
  const long value = std::strtol(open + 3, &end, 10);
  if (end == open + 3 || *end != ')' || value <= 0 || value > 4095) return 0;
  return static_cast<int>(value);
}

void Record(void*, int extendedCode, const char* message) {
  const int primary = extendedCode & 0xff;
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return;
  if (const int systemErrno = ErrnoOf(message); systemErrno != 0) {
    lastLogged = {extendedCode, systemErrno};
  }
}

}  // namespace

void WatchSqliteSystemErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SQLITE_MISUSE once SQLite is initialised: the errno then stays unknown, and an error it
    // hides is told as an I/O error rather than as a full disk.
    sqlite3_config(SQLITE_CONFIG_LOG, &Record, nullptr);
  });
}

int TakeLoggedSystemErrno(int extendedCode) {
  const LoggedSystemError logged = lastLogged;
  lastLogged = {};
  return logged.extendedCode == extendedCode ? logged.systemErrno : 0;
}

}  // namespace web::db
