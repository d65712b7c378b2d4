#pragma once

#include <memory>

#include <SQLiteCpp/Database.h>

#include "web/db/ConnectionString.h"

namespace web::db {

// Opens the database the way every connection of the system must be opened:
// foreign keys enforced and a busy timeout, so that a writer waiting for the
// lock waits instead of failing at once. A writable file is put in
// write-ahead-log mode (kept in the file, so every later opener finds it):
// readers then never wait for the writer nor the writer for them, and each
// commit syncs the log once. Commits still reach the disk before they return
// (synchronous FULL; the shared writer turns that down and syncs the log for
// its commits itself, see GroupCommitWriter). No connection opened here
// checkpoints the log, at a commit or at its close: WalCheckpointer does.
// Throws SQLite::Exception when the file cannot be opened.
std::unique_ptr<SQLite::Database> OpenConnection(const ConnectionSettings& settings);

// Has the connection copy the log into the file, flushing both, when it is
// the file's last to close: for a connection that no answer waits on (the
// start's migrations, the checkpointer's), so that a stopped server leaves
// everything in the file.
void CheckpointOnClose(SQLite::Database& connection);

}  // namespace web::db
