#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "web/db/ConnectionString.h"

namespace web::db {

// Copies the write-ahead log of one database file into the file, on a thread
// and a connection of its own, so that no commit and no holder of the write
// turn ever waits for the two flushes a checkpoint makes (the log's before
// the copy, the file's after it). Each pass is SQLite's passive checkpoint:
// it takes no lock a writer or a reader needs, and copies every frame no open
// read still uses. Once a pass has copied the whole log and flushed the file,
// the writer's next transaction starts the log over from its beginning.
class WalCheckpointer {
 public:
  // What one pass did: SQLite's result code (SQLITE_OK, or the error that
  // ended it, with its text), the frames in the log when it began and those
  // of them now in the file.
  struct Pass {
    int result = 0;
    std::string error;
    int logFrames = 0;
    int copiedFrames = 0;
  };
  // Runs on the checkpointer's thread after each pass; it must not wait.
  using OnPass = std::function<void(const Pass& pass)>;

  // A pass asked for again by Retry, or after one that found the log busy,
  // waits this long first, so that a long read that keeps a pass from copying
  // the whole log is not asked again in a tight loop; any pass after one that
  // failed waits kFailurePause, so that a failing disk is not made to copy the
  // whole log again at once.
  static constexpr std::chrono::milliseconds kRetryPause{20};
  static constexpr std::chrono::milliseconds kFailurePause{500};

  WalCheckpointer(ConnectionSettings settings, OnPass onPass);
  // Ends the pass under way and closes the connection. The log it leaves is
  // whole: the file's last connection to close copies it in.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // A pass once the one under way, if any, has ended; requests made meanwhile
  // are one. Never waits.
  void Request();
  // A pass as Request asks, but not before kRetryPause has passed.
  void Retry();

 private:
  void Run(std::stop_token stop);
  // Opens the connection unless it is open; the error text, or empty.
  std::string Open();
  Pass RunPass();

  const ConnectionSettings settings_;
  const OnPass onPass_;
  // Only the checkpointer's thread touches it.
  std::unique_ptr<SQLite::Database> connection_;

  std::mutex mutex_;  // guards wanted_ and notBefore_
  std::condition_variable_any wantedChanged_;
  bool wanted_ = false;
  std::chrono::steady_clock::time_point notBefore_{};
  // Last, so that it stops before the members it uses go.
  std::jthread thread_;
};

}  // namespace web::db
