#pragma once

namespace web::db {

// SQLite names the errno of a failed system call (growing the shared memory index, a sync, an
// open) only in its error log, on the thread that made the call; the connection's own copy is
// overwritten before the error reaches its caller. This keeps the last such errno of each
// thread, so the caller can tell a disk out of space from another I/O error.

// Takes SQLite's error log; a no-op once done, and when SQLite was already in use.
void WatchSqliteSystemErrors();

// The errno SQLite last logged on this thread for a failure with extended code `extendedCode`,
// then forgets it; 0 when the last one logged was of another code or there was none.
int TakeLoggedSystemErrno(int extendedCode);

}  // namespace web::db
