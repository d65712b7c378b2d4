#pragma once

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "web/db/SqliteErrorLog.h"

namespace web::db {

// A COMMIT that SQLite refused: nothing of the work is in force (SQLite rolled the transaction
// back, or the caller's rollback ends it). Carries the errno of the system call that failed under
// it (0 when unknown), read while the connection is still the thrower's own: a disk out of quota
// shows as an I/O error, not as SQLITE_FULL.
class CommitRefusedError : public SQLite::Exception {
 public:
  CommitRefusedError(sqlite3* connection, int rc)
      : SQLite::Exception(connection, rc), systemErrno_(FailedCallErrno(connection)) {}

  int SystemErrno() const noexcept { return systemErrno_; }

 private:
  // SQLite keeps the errno of a failed write or sync on the file it failed on (the log in
  // write-ahead-log mode, else the journal or the database), and of other calls only in its
  // error log; the connection's own copy is overwritten on the way out of the statement.
  static int FailedCallErrno(sqlite3* connection) {
    const int extended = sqlite3_extended_errcode(connection);
    if (extended == SQLITE_IOERR_WRITE || extended == SQLITE_IOERR_FSYNC) {
      int systemErrno = 0;
      sqlite3_file* log = nullptr;
      if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) ==
              SQLITE_OK &&
          log != nullptr && log->pMethods != nullptr &&
          log->pMethods->xFileControl(log, SQLITE_FCNTL_LAST_ERRNO, &systemErrno) == SQLITE_OK &&
          systemErrno != 0) {
        return systemErrno;
      }
      if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_LAST_ERRNO, &systemErrno) ==
              SQLITE_OK &&
          systemErrno != 0) {
        return systemErrno;
      }
    }
    if (const int logged = TakeLoggedSystemErrno(extended); logged != 0) return logged;
    return sqlite3_system_errno(connection);
  }

  int systemErrno_;
};

}  // namespace web::db
