#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace web::db {

// Whether a good sync of the write-ahead log proves the commits it covers.
// After a failed write-back Linux marks the pages clean, so a later sync of
// the log succeeds while frames written before the failure may be missing
// from the disk; recovery stops at the first bad frame, so every later frame
// of that log would go with them. Only a new log proves commits again: SQLite
// starts the log over only once a checkpoint has copied every frame of the
// old one into the database file and flushed that file, which proves the
// frames written before the failure too.
class LogDoubt {
 public:
  // What tells one log from the next: the checkpoint count and the salts of
  // its header, which SQLite changes whenever it starts the log over.
  using Identity = std::array<unsigned char, 12>;

  // The identity of the log at `logPath` as the file now holds it (the page
  // cache: nothing is flushed); none when it cannot be read or has no header.
  static std::optional<Identity> Read(const std::string& logPath);

  // A sync of the log failed; the log before and after it, as far as known.
  void SyncFailed(const std::optional<Identity>& before, const std::optional<Identity>& after);
  // Whether a good sync proves its commits, given the log read before it
  // began (every commit it covers was made before that read). A new log
  // ends the doubt.
  bool Proves(const std::optional<Identity>& log);
  bool Doubting() const { return doubting_; }

 private:
  bool doubting_ = false;
  // The logs a failed sync may have left holes in; at most a few, as each
  // failure replaces them.
  std::vector<Identity> doubted_;
};

}  // namespace web::db
