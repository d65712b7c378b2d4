#include "relay/server/ConnectedPlayersView.h"

#include <algorithm>
#include <new>
#include <utility>

namespace relay {

ConnectedPlayersView::ConnectedPlayersView(std::size_t capacity)
    : latest_(std::make_shared<const ConnectedPlayersSnapshot>()) {
  // The table never holds more, so a change never allocates the list itself.
  users_.reserve(capacity);
}

void ConnectedPlayersView::Listed(const platform::io::Guid& user) {
  if (!user.IsEmpty()) users_.push_back(user);
  ++count_;
  Publish();
}

void ConnectedPlayersView::Erased(const platform::io::Guid& user) {
  if (!user.IsEmpty()) {
    // A user holds one record at most: the table indexes its records by user.
    if (const auto it = std::find(users_.begin(), users_.end(), user); it != users_.end()) {
      users_.erase(it);
    }
  }
  --count_;
  Publish();
}

void ConnectedPlayersView::Cleared() {
  users_.clear();
  count_ = 0;
  Publish();
}

std::shared_ptr<const ConnectedPlayersSnapshot> ConnectedPlayersView::Latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void ConnectedPlayersView::Publish() noexcept {
  // A copy of at most the table's capacity of GUIDs (64 KiB for 4,096 players) per add or
  // removal, built with no lock held.
  std::shared_ptr<const ConnectedPlayersSnapshot> snapshot;
  try {
    snapshot =
        std::make_shared<const ConnectedPlayersSnapshot>(ConnectedPlayersSnapshot{users_, count_});
  } catch (const std::bad_alloc&) {
    // Readers keep the last snapshot; the next change publishes this one's players with its own.
    return;
  }
  {
    std::lock_guard lock(mutex_);
    latest_.swap(snapshot);
  }
}

}  // namespace relay
