#include "web/db/GroupCommitWriter.h"

#include <utility>

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include "web/db/Connection.h"

namespace web::db {

namespace {

constexpr const char* kLostBatch =
    "The write batch was rolled back by an error of another request's statement";

}  // namespace

GroupCommitWriter::GroupCommitWriter(ConnectionSettings settings)
    : settings_(std::move(settings)) {}

// No turn can be held here: every holder keeps the owning database alive.
GroupCommitWriter::~GroupCommitWriter() = default;

void GroupCommitWriter::Begin() {
  const auto deadline = std::chrono::steady_clock::now() + settings_.busyTimeout;
  std::unique_lock lock(mutex_);
  ++waiting_;
  const bool free = turnFree_.wait_until(lock, deadline, [&] { return !held_; });
  --waiting_;
  if (!free) throw SQLite::Exception("database is locked: the writer stayed busy", SQLITE_BUSY);
  held_ = true;
  lock.unlock();
  try {
    if (!connection_) connection_ = OpenConnection(settings_);
    OpenBatch();
    connection_->exec("SAVEPOINT unit_of_work;");
  } catch (...) {
    lock.lock();
    EndTurn(lock);
    throw;
  }
}

SQLite::Database& GroupCommitWriter::Connection() { return *connection_; }

bool GroupCommitWriter::BatchLost() {
  return batch_ && sqlite3_get_autocommit(connection_->getHandle()) != 0;
}

void GroupCommitWriter::OpenBatch() {
  std::unique_lock lock(mutex_);
  if (BatchLost()) LoseBatch(lock, kLostBatch, SQLITE_ABORT);
  if (batch_) return;
  lock.unlock();
  connection_->exec("BEGIN IMMEDIATE;");
  lock.lock();
  batch_ = std::make_shared<Batch>();
  turnsInBatch_ = 0;
}

void GroupCommitWriter::Commit() {
  const int released = connection_->tryExec("RELEASE unit_of_work;");
  if (released != SQLITE_OK) {
    std::string error = connection_->getErrorMsg();
    Rollback();
    throw SQLite::Exception(error, released);
  }
  std::unique_lock lock(mutex_);
  if (BatchLost()) LoseBatch(lock, kLostBatch, SQLITE_ABORT);
  const auto mine = batch_;
  if (!mine) {
    EndTurn(lock);
    throw SQLite::Exception(kLostBatch, SQLITE_ABORT);
  }
  ++turnsInBatch_;
  EndTurn(lock);
  batchDone_.wait(lock, [&] { return mine->done; });
  if (mine->error) throw SQLite::Exception(*mine->error, mine->code);
}

void GroupCommitWriter::Rollback() noexcept {
  bool undone = false;
  if (connection_ && !BatchLost()) {
    undone = connection_->tryExec("ROLLBACK TO unit_of_work;") == SQLITE_OK &&
             connection_->tryExec("RELEASE unit_of_work;") == SQLITE_OK;
  }
  std::unique_lock lock(mutex_);
  if (!undone && BatchLost()) LoseBatch(lock, kLostBatch, SQLITE_ABORT);
  EndTurn(lock);
}

void GroupCommitWriter::EndTurn(std::unique_lock<std::mutex>& lock) {
  // Waiting turns are added to the batch instead of each syncing its own.
  if (batch_ && waiting_ > 0 && turnsInBatch_ < kMaxTurnsPerBatch) {
    held_ = false;
    turnFree_.notify_one();
    return;
  }
  if (batch_) CommitBatch(lock);
  held_ = false;
  turnFree_.notify_one();
}

void GroupCommitWriter::CommitBatch(std::unique_lock<std::mutex>& lock) {
  const auto batch = std::move(batch_);
  batch_.reset();
  turnsInBatch_ = 0;
  lock.unlock();
  const int rc = connection_->tryExec("COMMIT;");
  std::string error;
  if (rc != SQLITE_OK) {
    error = connection_->getErrorMsg();
    if (sqlite3_get_autocommit(connection_->getHandle()) == 0) connection_->tryExec("ROLLBACK;");
  }
  lock.lock();
  batch->done = true;
  if (rc == SQLITE_OK) ++batchesCommitted_;
  if (rc != SQLITE_OK) {
    batch->error = std::move(error);
    batch->code = rc;
  }
  batchDone_.notify_all();
}

std::size_t GroupCommitWriter::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::uint64_t GroupCommitWriter::BatchesCommitted() const {
  std::lock_guard lock(mutex_);
  return batchesCommitted_;
}

void GroupCommitWriter::LoseBatch(const std::unique_lock<std::mutex>&, std::string error,
                                  int code) {
  batch_->done = true;
  batch_->error = std::move(error);
  batch_->code = code;
  batch_.reset();
  turnsInBatch_ = 0;
  batchDone_.notify_all();
}

}  // namespace web::db
