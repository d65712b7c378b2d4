#include "web/db/GroupCommitWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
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

// Each frame of the log: the page and a header of its own.
constexpr std::int64_t kFrameHeaderBytes = 24;

constexpr const char* kDoubtedLog =
    "an earlier flush of the log or the database file failed, and no checkpoint has yet copied "
    "the log into the database file and flushed it";

std::string SystemError(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

GroupCommitWriter::GroupCommitWriter(ConnectionSettings settings, LogSync sync)
    : settings_(std::move(settings)), sync_(std::move(sync)) {}

// No turn can be held here: every holder keeps the owning database alive. The
// sync thread first syncs what is still waiting.
GroupCommitWriter::~GroupCommitWriter() {
  if (syncer_.joinable()) {
    syncer_.request_stop();
    syncer_.join();
  }
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  std::vector<Durable> left(std::make_move_iterator(awaiting_.begin()),
                            std::make_move_iterator(awaiting_.end()));
  awaiting_.clear();
  Tell(left, "the database closed before its sync ended");
  // The writer first, keeping the log; then the checkpointer's connection,
  // the file's last, copies the log in and flushes the file.
  connection_.reset();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  checkpointer_.reset();
}

void GroupCommitWriter::Open() {
  auto connection = OpenConnection(settings_);
  std::string mode = connection->execAndGet("PRAGMA journal_mode;").getString();
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const char* file = sqlite3_db_filename(connection->getHandle(), "main");
  if (mode == "wal" && file != nullptr && *file != '\0') {
    // Commits only append to the log and flush nothing, not even the log's
    // header when it starts over: the shared sync below makes them durable
    // before anyone is answered, and the checkpointer's connection flushes the
    // log and the file around each copy.
    connection->exec("PRAGMA synchronous = OFF;");
    // Once started over, the log's file is cut back to this (not a flush).
    const std::int64_t pageBytes = connection->execAndGet("PRAGMA page_size;").getInt64();
    connection->exec(fmt::format("PRAGMA journal_size_limit = {};",
                                 kCheckpointFrames * (pageBytes + kFrameHeaderBytes)));
    // In place of SQLite's automatic checkpoint, which the hook replaces.
    sqlite3_wal_hook(connection->getHandle(), &GroupCommitWriter::OnLogWritten, this);
    logPath_ = sqlite3_filename_wal(file);
    folderPath_ = std::filesystem::path(logPath_).parent_path().string();
    if (folderPath_.empty()) folderPath_ = ".";
    sharedSync_ = true;
    checkpointer_ = std::make_unique<WalCheckpointer>(
        settings_, [this](const WalCheckpointer::Pass& pass) { OnCheckpoint(pass); });
    syncer_ = std::jthread([this](std::stop_token stop) { SyncCommits(stop); });
    watcher_ = std::jthread([this](std::stop_token stop) { WatchDeadlines(stop); });
  }
  connection_ = std::move(connection);
}

void GroupCommitWriter::Begin() {
  const auto start = Clock::now();
  const auto busyDeadline = start + settings_.busyTimeout;
  // A full log waits for a checkpoint, and so for the disk: no longer than a
  // commit waits for its sync.
  const auto fullDeadline = std::min(busyDeadline, start + kMaxDurableWait);
  std::unique_lock lock(mutex_);
  ++waiting_;
  while (held_ || logFull_ || Clock::now() < catchUpUntil_) {
    const auto deadline = logFull_ ? fullDeadline : busyDeadline;
    if (Clock::now() >= deadline) break;
    turnFree_.wait_until(lock, held_ || logFull_ ? deadline : std::min(deadline, catchUpUntil_));
  }
  --waiting_;
  if (logFull_) {
    // Nothing of the write is done: the disk has not kept up with the copies.
    throw SQLite::Exception(
        "the database's log is full and the disk has not yet copied it into the file",
        SQLITE_IOERR);
  }
  if (held_) throw SQLite::Exception("database is locked: the writer stayed busy", SQLITE_BUSY);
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
  struct Word {
    std::mutex mutex;
    std::condition_variable told;
    bool done = false;
    std::optional<CommitNotDurableError> failure;
  };
  auto word = std::make_shared<Word>();
  CommitThen([word](const CommitNotDurableError* failure) {
    std::lock_guard lock(word->mutex);
    if (failure != nullptr) word->failure.emplace(*failure);
    word->done = true;
    word->told.notify_one();
  });
  std::unique_lock lock(word->mutex);
  word->told.wait(lock, [&] { return word->done; });
  if (word->failure) throw *word->failure;
}

void GroupCommitWriter::CommitThen(OnDurable onDurable) {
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
  if (sharedSync_) {
    logFrames_ = turnFrames_;
    if (logFrames_ >= kMaxLogFrames) logFull_ = true;
    if (logFrames_ >= kCatchUpFrames && !caughtUpAsked_) {
      caughtUpAsked_ = true;
      catchUpUntil_ = Clock::now() + kCatchUpWait;
    }
    if (logFrames_ >= kCheckpointFrames) checkpointer_->Request();
  }
  EndTurn(lock);
  if (!sharedSync_) {
    lock.unlock();
    onDurable(nullptr);
    return;
  }
  const bool first = awaiting_.empty();
  awaiting_.push_back({mine, Clock::now() + kMaxDurableWait, std::move(onDurable)});
  syncWanted_.notify_one();
  if (first) deadlineWanted_.notify_one();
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

int GroupCommitWriter::OnLogWritten(void* writer, sqlite3*, const char*, int frames) {
  static_cast<GroupCommitWriter*>(writer)->turnFrames_ = frames;
  return SQLITE_OK;
}

void GroupCommitWriter::OnCheckpoint(const WalCheckpointer::Pass& pass) {
  // A pass flushes the log through a descriptor of its own: the failure of that flush is the
  // log's as much as one of the sync thread's, and it is told only to this pass.
  const bool flushFailed = (pass.result & 0xff) == SQLITE_IOERR;
  const auto log = flushFailed ? LogDoubt::Read(logPath_) : std::nullopt;
  std::unique_lock lock(mutex_);
  if (flushFailed) doubt_.SyncFailed(log, log);
  // Whole: every frame of the log as the last commit left it is in the file, and the file is
  // flushed. While new turns wait (a full log, a catch-up) no commit comes between, and the next
  // starts the log over.
  const bool whole = pass.result == SQLITE_OK && pass.copiedFrames == pass.logFrames &&
                     pass.logFrames >= logFrames_;
  if (whole) {
    ++wholeCheckpoints_;
    logFull_ = false;
    catchUpUntil_ = {};
    caughtUpAsked_ = false;
    turnFree_.notify_all();
    // The commits whose good sync a doubted log could not prove are in the flushed file now.
    auto proven = TakeUnproven(lock);
    lock.unlock();
    Tell(proven, {});
    return;
  }
  // Another wait for a pass only once this one's is over.
  if (Clock::now() >= catchUpUntil_) caughtUpAsked_ = false;
  // The disk failed the copy: nothing proves the waiting commits soon, so they hear it now. A
  // pass kept from the whole log (a long read, a busy file) is asked again; their deadline
  // bounds that wait.
  std::vector<Durable> unproven;
  if (flushFailed) unproven = TakeUnproven(lock);
  const bool unprovenWait = !awaiting_.empty() && awaiting_.front().commit <= durable_;
  if ((logFull_ || unprovenWait) && !closing_) checkpointer_->Retry();
  lock.unlock();
  Tell(unproven, kDoubtedLog);
}

std::vector<GroupCommitWriter::Durable> GroupCommitWriter::TakeUnproven(
    std::unique_lock<std::mutex>&) {
  // Every commit a sync covered has left the queue, save those whose sync a doubted log could
  // not prove; they are its front.
  std::vector<Durable> unproven;
  while (!awaiting_.empty() && awaiting_.front().commit <= durable_) {
    unproven.push_back(std::move(awaiting_.front()));
    awaiting_.pop_front();
  }
  return unproven;
}

void GroupCommitWriter::Tell(std::vector<Durable>& waiters, const std::string& error) {
  if (waiters.empty()) return;
  if (error.empty()) {
    for (auto& waiter : waiters) waiter.onDurable(nullptr);
    return;
  }
  const CommitNotDurableError failure("The commit may not be on the disk: " + error, SQLITE_IOERR);
  for (auto& waiter : waiters) waiter.onDurable(&failure);
}

void GroupCommitWriter::SyncCommits(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (syncWanted_.wait(lock, stop, [&] { return committed_ > durable_; })) {
    // This sync covers every commit made so far; those made while it runs wait for the next.
    const std::uint64_t last = committed_;
    lock.unlock();
    const auto log = LogDoubt::Read(logPath_);
    std::string error = sync_ ? sync_(logPath_) : SyncLog();
    const auto after = error.empty() ? std::nullopt : LogDoubt::Read(logPath_);
    lock.lock();
    bool unproven = false;
    if (!error.empty()) {
      doubt_.SyncFailed(log, after);
    } else if (!doubt_.Proves(log)) {
      unproven = true;
    }
    // A checkpoint is what ends the doubt.
    if (doubt_.Doubting()) checkpointer_->Request();
    durable_ = last;
    ++syncs_;
    if (unproven) {
      // Its commits stay queued until a checkpoint has copied the log into the file and
      // flushed it (they are then durable), the copy fails, or their deadline passes.
      continue;
    }
    // Each commit it covered hears this sync's own outcome, however many syncs end before
    // it looks; those whose deadline passed first were told already and are gone.
    std::vector<Durable> covered;
    while (!awaiting_.empty() && awaiting_.front().commit <= last) {
      covered.push_back(std::move(awaiting_.front()));
      awaiting_.pop_front();
    }
    lock.unlock();
    Tell(covered, error);
    covered.clear();
    lock.lock();
  }
}

void GroupCommitWriter::WatchDeadlines(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (awaiting_.empty()) {
      deadlineWanted_.wait(lock, stop, [&] { return !awaiting_.empty(); });
      continue;
    }
    const auto now = Clock::now();
    // A copy: the sync thread may take the commit while this waits.
    const auto due = awaiting_.front().deadline;
    if (now < due) {
      // A commit added meanwhile has a later deadline; one told meanwhile only makes this
      // wake early.
      deadlineWanted_.wait_until(lock, stop, due, [] { return false; });
      continue;
    }
    std::vector<Durable> late;
    while (!awaiting_.empty() && awaiting_.front().deadline <= now) {
      late.push_back(std::move(awaiting_.front()));
      awaiting_.pop_front();
    }
    lock.unlock();
    Tell(late, fmt::format("the disk has not finished syncing {} within {} s", logPath_,
                           kMaxDurableWait.count()));
    late.clear();
    lock.lock();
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

std::size_t GroupCommitWriter::AwaitingSync() const {
  std::lock_guard lock(mutex_);
  return awaiting_.size();
}

std::uint64_t GroupCommitWriter::SyncsDone() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

std::uint64_t GroupCommitWriter::WholeCheckpoints() const {
  std::lock_guard lock(mutex_);
  return wholeCheckpoints_;
}

}  // namespace web::db
