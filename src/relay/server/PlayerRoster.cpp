/*
 * Keeps listed players and leavers in one vector, the leavers as its last leaving_ entries, so
 * every change must keep that count in step.
 */
#include "relay/server/PlayerRoster.h"

#include <algorithm>

namespace relay {

using multiplayer::PlayerId;

void PlayerRoster::Add(PlayerId player) { players_.insert(end(), player); }

bool PlayerRoster::Remove(PlayerId player) {
  const auto it = std::find(begin(), end(), player);
  if (it == end()) return false;
  players_.erase(it);
  return true;
}

bool PlayerRoster::BeginLeaving(PlayerId player) {
  if (!Remove(player)) return false;
  players_.push_back(player);
  ++leaving_;
  return true;
}

void PlayerRoster::EndLeaving(PlayerId player) noexcept {
  const auto leavers = players_.rbegin() + static_cast<std::ptrdiff_t>(leaving_);
  const auto it = std::find(players_.rbegin(), leavers, player);
  if (it == leavers) return;
  // A reverse iterator's base() lies one past its element, hence the extra step.
  players_.erase(std::next(it).base());
  --leaving_;
}

void PlayerRoster::Clear() {
  players_.clear();
  leaving_ = 0;
}

}  // namespace relay
