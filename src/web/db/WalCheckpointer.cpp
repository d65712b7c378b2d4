#include "web/db/WalCheckpointer.h"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "web/db/Connection.h"

namespace web::db {

WalCheckpointer::WalCheckpointer(ConnectionSettings settings, OnPass onPass)
    : settings_(std::move(settings)), onPass_(std::move(onPass)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

WalCheckpointer::~WalCheckpointer() {
  thread_.request_stop();
  thread_.join();
}

void WalCheckpointer::Request() {
  std::lock_guard lock(mutex_);
  wanted_ = true;
  wantedChanged_.notify_one();
}

void WalCheckpointer::Retry() {
  std::lock_guard lock(mutex_);
  wanted_ = true;
  notBefore_ = std::max(notBefore_, std::chrono::steady_clock::now() + kRetryPause);
  wantedChanged_.notify_one();
}

void WalCheckpointer::Run(std::stop_token stop) {
  // Open from the start, so that the stop's close copies the log in even when no pass ran.
  Open();
  std::unique_lock lock(mutex_);
  while (wantedChanged_.wait(lock, stop, [&] { return wanted_; })) {
    // A pause asked for meanwhile is waited out too.
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < notBefore_) {
      wantedChanged_.wait_until(lock, stop, notBefore_, [] { return false; });
    }
    if (stop.stop_requested()) break;
    wanted_ = false;
    lock.unlock();
    const Pass pass = RunPass();
    onPass_(pass);
    lock.lock();
    if ((pass.result & 0xff) == SQLITE_BUSY) {
      // Another connection held the log's checkpoint lock, or was changing its index's
      // header: nothing failed, and the pass is owed.
      wanted_ = true;
      notBefore_ = std::chrono::steady_clock::now() + kRetryPause;
    } else if (pass.result != SQLITE_OK) {
      notBefore_ = std::chrono::steady_clock::now() + kFailurePause;
    }
  }
  lock.unlock();
  // Closed here, on the thread that used it.
  connection_.reset();
}

std::string WalCheckpointer::Open() {
  try {
    if (!connection_) {
      connection_ = OpenConnection(settings_);
      // At the stop this is the file's last connection: its close copies in what is left.
      CheckpointOnClose(*connection_);
    }
  } catch (const SQLite::Exception& error) {
    return error.what();
  }
  return {};
}

WalCheckpointer::Pass WalCheckpointer::RunPass() {
  Pass pass;
  if (auto error = Open(); !error.empty()) {
    pass.result = SQLITE_CANTOPEN;
    pass.error = std::move(error);
    return pass;
  }
  sqlite3* handle = connection_->getHandle();
  pass.result = sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE,
                                          &pass.logFrames, &pass.copiedFrames);
  if (pass.result != SQLITE_OK) pass.error = sqlite3_errmsg(handle);
  return pass;
}

}  // namespace web::db
