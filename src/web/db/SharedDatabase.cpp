/*
 * Lets units of work on the same database file share one writer and a pool of readers. For finds
 * or creates the shared object for a set of connection settings, and its registry holds only weak
 * references, so the last holder's release destroys it. TakeReader and ReturnReader then pass
 * connection ownership out of the pool and back.
 */
#include "web/db/SharedDatabase.h"

#include <unistd.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <sqlite3.h>

#include "web/db/Connection.h"

namespace web::db {

namespace {

bool InMemory(const std::string& source) {
  if (source.empty() || source == ":memory:") return true;
  // "file:x?mode=memory" counts as in memory, but a plain path containing "mode=memory" does not.
  return source.rfind("file:", 0) == 0 && (source.find(":memory:") != std::string::npos ||
                                           source.find("mode=memory") != std::string::npos);
}

// Everything that makes two settings open the file differently; the process
// id keeps a forked child from using its parent's connections.
using Key = std::tuple<std::string, std::string, int, long long, bool, pid_t>;

Key KeyOf(const ConnectionSettings& s) {
  return {s.dataSource,        s.vfs,     static_cast<int>(s.mode), s.busyTimeout.count(),
          s.recursiveTriggers, ::getpid()};
}

}  // namespace

SharedDatabase::SharedDatabase(ConnectionSettings settings, GroupCommitWriter::LogSync sync)
    : settings_(std::move(settings)), writer_(settings_, std::move(sync)) {}

std::shared_ptr<SharedDatabase> SharedDatabase::For(const ConnectionSettings& settings) {
  if (InMemory(settings.dataSource)) return nullptr;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<SharedDatabase>> open;
  // Held through construction, so two threads asking at once get the same object and not two
  // writers.
  std::lock_guard lock(mutex);
  // Drops entries whose database is gone, so the map does not grow with dead keys.
  for (auto it = open.begin(); it != open.end();) {
    it = it->second.expired() ? open.erase(it) : std::next(it);
  }
  auto& slot = open[KeyOf(settings)];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<SharedDatabase>(settings);
  slot = created;
  return created;
}

std::unique_ptr<SQLite::Database> SharedDatabase::TakeReader() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto reader = std::move(idle_.back());
      idle_.pop_back();
      return reader;
    }
  }
  // Opened after the lock is released, so a slow open does not hold up other threads.
  return OpenConnection(settings_);
}

void SharedDatabase::ReturnReader(std::unique_ptr<SQLite::Database> reader) {
  // Autocommit is off inside a transaction; returning here destroys the reader, which closes it.
  if (!reader || sqlite3_get_autocommit(reader->getHandle()) == 0) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleReaders) idle_.push_back(std::move(reader));
}

}  // namespace web::db
