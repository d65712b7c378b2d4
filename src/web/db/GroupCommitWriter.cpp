#include "web/db/GroupCommitWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/io/FileDescriptor.h"
#include "web/db/CommitRefusedError.h"
#include "web/db/Connection.h"

namespace web::db {

namespace {

using platform::io::FileDescriptor;

std::string SystemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

GroupCommitWriter::GroupCommitWriter(ConnectionSettings settings)
    : settings_(std::move(settings)) {}

// No turn can be held here: every holder keeps the owning database alive.
GroupCommitWriter::~GroupCommitWriter() = default;

void GroupCommitWriter::Open() {
  auto connection = OpenConnection(settings_);
  std::string mode = connection->execAndGet("PRAGMA journal_mode;").getString();
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const char* file = sqlite3_db_filename(connection->getHandle(), "main");
  if (mode == "wal" && file != nullptr && *file != '\0') {
    // Commits only append to the log; the shared sync below makes them
    // durable before anyone is answered.
    connection->exec("PRAGMA synchronous = NORMAL;");
    logPath_ = sqlite3_filename_wal(file);
    folderPath_ = std::filesystem::path(logPath_).parent_path().string();
    if (folderPath_.empty()) folderPath_ = ".";
    sharedSync_ = true;
    syncer_ = std::jthread([this](std::stop_token stop) { SyncCommits(stop); });
  }
  connection_ = std::move(connection);
}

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
    if (!connection_) Open();
    connection_->exec("BEGIN IMMEDIATE;");
  } catch (...) {
    lock.lock();
    EndTurn(lock);
    throw;
  }
}

SQLite::Database& GroupCommitWriter::Connection() { return *connection_; }

void GroupCommitWriter::Commit() {
  const int rc = connection_->tryExec("COMMIT;");
  if (rc != SQLITE_OK) {
    CommitRefusedError error(connection_->getHandle(), rc);
    // A commit that could not finish (busy readers of another process, a full
    // disk) may leave the transaction open; SQLite may also have rolled it back.
    Rollback();
    throw error;
  }
  std::unique_lock lock(mutex_);
  const auto mine = ++committed_;
  EndTurn(lock);
  if (sharedSync_) AwaitDurable(lock, mine);
}

void GroupCommitWriter::Rollback() noexcept {
  // SQLite may already have rolled back on its own after an I/O or full-disk
  // error; then there is nothing left to undo.
  if (connection_ && sqlite3_get_autocommit(connection_->getHandle()) == 0) {
    connection_->tryExec("ROLLBACK;");
  }
  std::unique_lock lock(mutex_);
  EndTurn(lock);
}

void GroupCommitWriter::EndTurn(std::unique_lock<std::mutex>&) {
  held_ = false;
  turnFree_.notify_one();
}

void GroupCommitWriter::AwaitDurable(std::unique_lock<std::mutex>& lock, std::uint64_t commit) {
  syncWanted_.notify_one();
  const auto deadline = std::chrono::steady_clock::now() + kMaxDurableWait;
  if (!synced_.wait_until(lock, deadline, [&] { return durable_ >= commit; })) {
    throw CommitNotDurableError(
        fmt::format("The commit may not be on the disk: the disk has not finished syncing {} "
                    "within {} s",
                    logPath_, kMaxDurableWait.count()),
        SQLITE_IOERR);
  }
  for (const auto& failure : failures_) {
    if (commit >= failure.first && commit <= failure.last) {
      throw CommitNotDurableError("The commit may not be on the disk: " + failure.error,
                                  SQLITE_IOERR);
    }
  }
}

void GroupCommitWriter::SyncCommits(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (syncWanted_.wait(lock, stop, [&] { return committed_ > durable_; })) {
    // This sync covers every commit made so far; those made while it runs wait for the next.
    const std::uint64_t first = durable_ + 1;
    const std::uint64_t last = committed_;
    lock.unlock();
    std::string error = SyncLog();
    lock.lock();
    durable_ = last;
    ++syncs_;
    if (!error.empty()) {
      if (failures_.size() == kRememberedSyncFailures) failures_.erase(failures_.begin());
      failures_.push_back({first, last, std::move(error)});
    }
    synced_.notify_all();
  }
}

std::string GroupCommitWriter::SyncLog() {
  // Any descriptor of the file flushes all of its data; the log's own stays
  // SQLite's, used by the turn's holder meanwhile.
  FileDescriptor log(::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (log.Get() < 0) {
    // No log: every commit has been copied into the database file, which a
    // checkpoint syncs before it lets the log go.
    if (errno == ENOENT) return {};
    return SystemError("Cannot open", logPath_);
  }
  struct stat status {};
  if (::fstat(log.Get(), &status) != 0) return SystemError("Cannot read", logPath_);
  if (::fdatasync(log.Get()) != 0) return SystemError("Cannot sync", logPath_);
  if (status.st_ino != logInode_) {
    // A new log file: its name must be on the disk too.
    FileDescriptor folder(::open(folderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0) return SystemError("Cannot open", folderPath_);
    if (::fsync(folder.Get()) != 0) return SystemError("Cannot sync", folderPath_);
    logInode_ = status.st_ino;
  }
  return {};
}

std::size_t GroupCommitWriter::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::uint64_t GroupCommitWriter::SyncsDone() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

}  // namespace web::db
