#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace web::db {

// Users whose rights this process has changed or who it has removed: a new
// security stamp, or none for a removed user. Sessions are checked against
// the database only now and then; a session of such a user whose stamp is not
// the new one is checked at its next request instead, so a change made here
// holds at once. Changes made by other processes still wait for the periodic
// check.
class UserChanges {
 public:
  // Users remembered at most; past it the oldest change is forgotten and its
  // sessions fall back to the periodic check.
  static constexpr std::size_t kMaxUsers = 4096;
  // Longer than the periodic check, so that every session issued before a
  // change has met that check by the time the change is forgotten.
  static constexpr std::chrono::minutes kKeptFor{11};

  // `stamp`: the user's new stamp, or none when the user was removed. Marked
  // before the change commits: a session checked in between reads the old
  // row and is checked again at its next request.
  void Changed(std::int64_t userId, std::optional<std::string> stamp);
  // Whether a session of `userId` that carries `stamp` must be checked now.
  bool Outdated(std::int64_t userId, std::string_view stamp) const;

 private:
  struct Entry {
    std::optional<std::string> stamp;
    std::chrono::steady_clock::time_point at;
  };

  mutable std::mutex mutex_;  // guards entries_
  std::map<std::int64_t, Entry> entries_;
};

}  // namespace web::db
