#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>

#include "web/db/ConnectionString.h"

namespace web::db {

// The one connection of the process that writes a database file, shared by
// every unit of work in turns. A turn is a savepoint inside a batch
// transaction: when a turn ends and others wait for the connection, it is
// handed on without committing, and the last turn of the line commits the
// whole batch with one sync. A turn that kept its work returns only once
// that commit is on the disk (or throws its error), so nothing is answered
// before it is durable; a turn that rolled back undoes only its own work.
//
// Waiting for a turn is a wait on a condition, never SQLite's sleeping busy
// handler; only another process holding the file makes the batch's begin wait.
class GroupCommitWriter {
 public:
  // Most turns in one batch: a steady stream of writers still gets its
  // commits out at this interval.
  static constexpr std::size_t kMaxTurnsPerBatch = 128;

  explicit GroupCommitWriter(ConnectionSettings settings);
  ~GroupCommitWriter();
  GroupCommitWriter(const GroupCommitWriter&) = delete;
  GroupCommitWriter& operator=(const GroupCommitWriter&) = delete;

  // Waits (until the settings' busy timeout) for the connection, then opens
  // this turn's savepoint. Throws SQLite::Exception (SQLITE_BUSY when the wait
  // ran out); the turn is not held then.
  void Begin();
  // The connection; only the holder of the turn may use it.
  SQLite::Database& Connection();
  // Keeps the turn's work and waits for its batch to be committed. Throws the
  // commit's error (the work is then not in the file). The turn ends either way.
  void Commit();
  // Undoes the turn's work and ends the turn. Never throws: a failure that
  // took the whole batch with it is reported to the batch's other turns.
  void Rollback() noexcept;

  // Callers waiting for a turn, and batches committed so far.
  std::size_t Waiting() const;
  std::uint64_t BatchesCommitted() const;

 private:
  struct Batch {
    bool done = false;
    std::optional<std::string> error;
    int code = 0;
  };

  void OpenBatch();
  // Ends the turn: hands the connection on, or commits the batch first.
  void EndTurn(std::unique_lock<std::mutex>& lock);
  void CommitBatch(std::unique_lock<std::mutex>& lock);
  // The batch transaction is gone (SQLite rolled it back after an I/O or
  // full-disk error): its kept turns learn it.
  void LoseBatch(const std::unique_lock<std::mutex>& lock, std::string error, int code);
  bool BatchLost();

  const ConnectionSettings settings_;
  std::unique_ptr<SQLite::Database> connection_;

  mutable std::mutex mutex_;
  std::condition_variable turnFree_;
  std::condition_variable batchDone_;
  bool held_ = false;
  std::size_t waiting_ = 0;
  std::shared_ptr<Batch> batch_;  // the open batch transaction, if any
  std::size_t turnsInBatch_ = 0;
  std::uint64_t batchesCommitted_ = 0;
};

}  // namespace web::db
