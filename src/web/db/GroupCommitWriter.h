#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include "web/db/ConnectionString.h"
#include "web/db/LogDoubt.h"
#include "web/db/WalCheckpointer.h"

struct sqlite3;

namespace web::db {

// A commit whose work is in the file and visible to every later read, but
// whose log sync failed: it may not survive a power loss or a crash of the
// machine. Those who act on the change (a ban's kick) still do.
class CommitNotDurableError : public SQLite::Exception {
 public:
  using SQLite::Exception::Exception;
};

// The one connection of the process that writes a database file, shared by
// every unit of work in turns. Each turn is a transaction of its own, so one
// request's failing statement or rollback touches no other request's work,
// and a commit is visible to every later read the moment it returns from
// SQLite. What is shared is the disk sync: in write-ahead-log mode the
// connection commits without syncing (synchronous NORMAL), and a committed
// turn waits until one sync of the log covers it. The writer's own sync
// thread syncs at once for every commit made so far whenever commits are
// waiting and no sync runs; commits made meanwhile wait for the next. So a
// burst of writers pays about one sync per sync time, and no answer waits for
// a later request or for a batch to fill. No committer waits longer than
// kMaxDurableWait: a disk that stalls a sync longer gets its waiting commits
// told CommitNotDurableError (in force, not known to be on the disk), and no
// handler thread is ever the one stuck in the kernel's sync.
//
// A commit need not hold its thread while it waits: CommitThen hands the
// disk's word to a function, run by the writer's own threads when the sync
// that covers the commit ends or the bound passes. Each waiting commit is
// told the outcome of its own sync, however many syncs end before it looks.
//
// No commit flushes anything: the connection syncs nothing itself
// (synchronous OFF), never checkpoints, and the log is copied into the file
// by a WalCheckpointer, on its own thread and connection, outside every turn.
// Each commit that leaves the log at kCheckpointFrames or more asks for a
// pass, until a pass has copied the whole log and SQLite has started it over
// at the next transaction. At kCatchUpFrames new turns wait briefly for such
// a pass (kCatchUpWait at most). Should the disk not keep up and the log
// reach kMaxLogFrames, no new turn is given until a pass has copied all of
// it: a writer waits at most kMaxDurableWait, then is refused with nothing
// done. So the log stays bounded and only writes wait; reads never do.
//
// After a failed sync of the log (the sync thread's, or a checkpoint's flush),
// a later good one does not prove the commits it covers (see LogDoubt) until
// the log has been started over, which SQLite does once a checkpoint has
// copied all of it into the file and flushed the file. Checkpoints are asked
// for at each sync's end while that lasts, and the commits a good sync
// covered wait for one: a pass that copies the whole log proves them (they
// are told they are durable), one that fails tells them
// CommitNotDurableError, and kMaxDurableWait bounds the wait as for a sync.
//
// A file that is not in write-ahead-log mode commits with a full sync of its
// own (synchronous FULL) and needs no shared sync.
//
// Waiting for a turn is a wait on a condition, never SQLite's sleeping busy
// handler; only another process holding the file makes the begin wait.
class GroupCommitWriter {
 public:
  // How long a commit waits for the sync that covers it. A sync takes
  // milliseconds (412 ms at the longest in a burst of 4,096 connects at a
  // crash's restart) and a commit waits for at most the rest of one and a
  // whole next one; past this the disk has stalled, and the commit's caller
  // is told so rather than held, with every other handler, behind it.
  static constexpr std::chrono::seconds kMaxDurableWait{5};
  // A log this long is copied into the file: SQLite's own default, about
  // 4 MB of 4 KiB pages, so that a read finds a page in a short log.
  static constexpr int kCheckpointFrames = 1000;
  // The longest log: about 128 MB. A restart's burst of 4,096 connects writes
  // a few frames each, far below it; a log this long means the disk has not
  // kept up with the checkpoints.
  static constexpr int kMaxLogFrames = 32 * kCheckpointFrames;
  // SQLite starts the log over only at a transaction that finds all of it in
  // the file, which writes back to back never leave a pass the time for. So
  // the commit that leaves the log this long (about 16 MB) has new turns wait
  // for a pass to copy the whole log, but no longer than kCatchUpWait, once a
  // pass: on a disk that keeps up that is a few milliseconds and the log
  // starts over; on one that does not, writes go on after kCatchUpWait.
  static constexpr int kCatchUpFrames = 4 * kCheckpointFrames;
  static constexpr std::chrono::milliseconds kCatchUpWait{50};

  // What the disk said of a commit: null when a sync covered it, else why it
  // may not be on the disk (valid for the call only).
  using OnDurable = std::function<void(const CommitNotDurableError* failure)>;
  // Syncs the log file at the path; the error text, or empty. Tests put a
  // disk of their own here; none is the file's own sync.
  using LogSync = std::function<std::string(const std::string& logPath)>;

  explicit GroupCommitWriter(ConnectionSettings settings, LogSync sync = {});
  // Commits still waiting for the disk are told it closed before their sync.
  ~GroupCommitWriter();
  GroupCommitWriter(const GroupCommitWriter&) = delete;
  GroupCommitWriter& operator=(const GroupCommitWriter&) = delete;

  // Waits (until the settings' busy timeout) for the connection, then begins
  // this turn's transaction. Throws SQLite::Exception (SQLITE_BUSY when the
  // wait ran out; SQLITE_IOERR when the log stayed full for kMaxDurableWait);
  // the turn is not held then.
  void Begin();
  // The connection; only the holder of the turn may use it.
  SQLite::Database& Connection();
  // Commits the turn's transaction and ends the turn, then waits until the
  // commit is on the disk. Throws the commit's error (the work is then not in
  // the file) or CommitNotDurableError for the sync's (the work is visible but
  // may not survive a power loss), also when no sync covered it within
  // kMaxDurableWait.
  void Commit();
  // Commits and ends the turn as Commit does, throwing the commit's error
  // (`onDurable` then never runs), but returns once the work is visible:
  // `onDurable` runs once, on one of the writer's threads and without its
  // lock, when the sync that covers the commit ends or kMaxDurableWait
  // passes first; at once, here, for a file that needs no shared sync. It
  // must not wait, and must not own the writer.
  void CommitThen(OnDurable onDurable);
  // Undoes the turn's work and ends the turn. Never throws.
  void Rollback() noexcept;

  // Callers waiting for a turn, commits waiting for the disk, syncs of the
  // log done so far, and checkpoint passes that copied the whole log.
  std::size_t Waiting() const;
  std::size_t AwaitingSync() const;
  std::uint64_t SyncsDone() const;
  std::uint64_t WholeCheckpoints() const;

 private:
  using Clock = std::chrono::steady_clock;
  // A commit waiting for the disk. Commits are numbered and their deadlines
  // taken under one lock, so the queue is in the order of both.
  struct Durable {
    std::uint64_t commit = 0;
    Clock::time_point deadline{};
    OnDurable onDurable;
  };

  void Open();
  void EndTurn(std::unique_lock<std::mutex>& lock);
  // SQLite's word, inside each COMMIT, of the frames now in the log.
  static int OnLogWritten(void* writer, sqlite3* connection, const char* schema, int frames);
  // The checkpointer's word on a pass; on its thread.
  void OnCheckpoint(const WalCheckpointer::Pass& pass);
  // Takes the commits whose good sync a doubted log could not prove. Call with mutex_ held.
  std::vector<Durable> TakeUnproven(std::unique_lock<std::mutex>& lock);
  // The sync thread: one sync at a time, each for every commit made so far,
  // telling each commit it covered that sync's outcome.
  void SyncCommits(std::stop_token stop);
  // The watch thread: tells the commits whose sync has not ended by their
  // deadline that the disk has stalled.
  void WatchDeadlines(std::stop_token stop);
  // Syncs the log file (and its folder when the file is new); the error text,
  // or empty.
  std::string SyncLog();
  // Runs each waiter's function with `error` (none: durable); without the lock.
  static void Tell(std::vector<Durable>& waiters, const std::string& error);

  const ConnectionSettings settings_;
  const LogSync sync_;
  std::unique_ptr<SQLite::Database> connection_;
  // Set when the connection commits without a sync of its own.
  bool sharedSync_ = false;
  std::string logPath_;
  std::string folderPath_;
  ino_t logInode_ = 0;  // only the running sync touches it
  int turnFrames_ = 0;  // only the turn's holder touches it
  std::unique_ptr<WalCheckpointer> checkpointer_;

  mutable std::mutex mutex_;
  std::condition_variable turnFree_;
  std::condition_variable_any syncWanted_;
  std::condition_variable_any deadlineWanted_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::uint64_t committed_ = 0;  // commits numbered 1, 2, ...
  std::uint64_t durable_ = 0;    // commits up to this one are covered by a sync
  std::uint64_t syncs_ = 0;
  std::uint64_t wholeCheckpoints_ = 0;
  // The frames in the log after the last commit, and whether it has reached
  // kMaxLogFrames and no turn is given until a checkpoint copied all of it.
  int logFrames_ = 0;
  bool logFull_ = false;
  // Until when new turns wait for a pass to catch up, and whether one has
  // waited since the last pass ended.
  Clock::time_point catchUpUntil_{};
  bool caughtUpAsked_ = false;
  bool closing_ = false;  // the checkpointer is going: ask it for nothing more
  LogDoubt doubt_;
  // Bounded by the commits in flight: each belongs to one request, and the
  // requests in flight by the server's connections.
  std::deque<Durable> awaiting_;
  // Last, so that they stop before the members they use go.
  std::jthread syncer_;
  std::jthread watcher_;
};

}  // namespace web::db
