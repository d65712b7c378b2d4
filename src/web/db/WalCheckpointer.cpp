#include "web/db/WalCheckpointer.h"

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

void WalCheckpointer::Run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (wantedChanged_.wait(lock, stop, [&] { return wanted_; })) {
    wanted_ = false;
    lock.unlock();
    const Pass pass = RunPass();
    onPass_(pass);
    lock.lock();
    if (pass.result != SQLITE_OK) {
      wantedChanged_.wait_for(lock, stop, kFailurePause, [] { return false; });
    } else if (pass.copiedFrames < pass.logFrames) {
      wantedChanged_.wait_for(lock, stop, kRetryPause, [] { return false; });
    }
  }
  lock.unlock();
  // Closed here, on the thread that used it.
  connection_.reset();
}

WalCheckpointer::Pass WalCheckpointer::RunPass() {
  Pass pass;
  try {
    if (!connection_) {
      connection_ = OpenConnection(settings_);
      // The file's last connection to close copies the log in: at the end this is the one,
      // and it flushes what it copies.
      sqlite3_db_config(connection_->getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
  } catch (const SQLite::Exception& error) {
    pass.result = error.getErrorCode();
    pass.error = error.what();
    return pass;
  }
  sqlite3* handle = connection_->getHandle();
  pass.result = sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE,
                                          &pass.logFrames, &pass.copiedFrames);
  if (pass.result != SQLITE_OK) pass.error = sqlite3_errmsg(handle);
  return pass;
}

}  // namespace web::db
