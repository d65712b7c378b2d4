/*
 * Keeps a mutex-guarded map from user id to latest stamp and time of change. Changed writes it and
 * Outdated answers from it, without reading the database.
 */
#include "web/db/UserChanges.h"

#include <algorithm>

namespace web::db {

void UserChanges::Changed(std::int64_t userId, std::optional<std::string> stamp) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.at >= kKeptFor; });
  // A user already in the map is overwritten in place, so only a new id evicts the oldest entry.
  if (!entries_.contains(userId) && entries_.size() >= kMaxUsers) {
    entries_.erase(
        std::min_element(entries_.begin(), entries_.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
  }
  entries_.insert_or_assign(userId, Entry{std::move(stamp), now});
}

bool UserChanges::Outdated(std::int64_t userId, std::string_view stamp) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(userId);
  if (it == entries_.end()) return false;
  if (std::chrono::steady_clock::now() - it->second.at >= kKeptFor) return false;
  // An entry without a stamp outdates whatever stamp the session carries.
  return !it->second.stamp || *it->second.stamp != stamp;
}

}  // namespace web::db
