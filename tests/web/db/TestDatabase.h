#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "web/db/ConnectionString.h"
#include "web/db/UnitOfWork.h"

#include "support/TestFiles.h"

namespace web::db::testing {

// A fresh folder under the system temp folder, removed with its contents.
using TempFolder = test_support::TempFolder;

// A VFS that forwards to SQLite's default one but reads the clock with an
// offset, so tests can step SQLite's datetime('now') without waiting.
class SteppedClockVfs {
 public:
  static SteppedClockVfs& Instance();
  static constexpr const char* kName = "relay-stepped-clock";
  void Advance(std::chrono::milliseconds step) { offsetMs_ += step.count(); }
  // Back to the real clock, unfrozen.
  void Reset() {
    offsetMs_ = 0;
    frozenAtMs_ = 0;
  }
  // Holds the clock at this moment (plus what Advance adds), so that a test
  // comparing two statements' times never sees the real clock tick between them.
  void Freeze();
  std::int64_t OffsetMs() const { return offsetMs_; }
  std::int64_t FrozenAtMs() const { return frozenAtMs_; }

 private:
  SteppedClockVfs();
  std::atomic<std::int64_t> offsetMs_{0};
  std::atomic<std::int64_t> frozenAtMs_{0};  // 0: the real clock
};

// A database file in its own temp folder, migrated to the current schema.
class TestDatabase {
 public:
  explicit TestDatabase(bool migrate = true);
  const std::filesystem::path& File() const { return file_; }
  const std::filesystem::path& Folder() const { return folder_.Path(); }
  std::string ConnectionString() const;
  // Settings that open the file through the stepped clock.
  ConnectionSettings Settings() const;
  std::unique_ptr<UnitOfWork> NewUnitOfWork() const {
    return std::make_unique<UnitOfWork>(Settings());
  }
  // Output of the sqlite3 command on the file (`-batch`, "|" between columns).
  std::string Cli(const std::string& sql) const;

 private:
  TempFolder folder_;
  std::filesystem::path file_;
};

}  // namespace web::db::testing
