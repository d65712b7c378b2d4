#pragma once

#include <cstddef>
#include <vector>

#include "multiplayer/Ids.h"

namespace relay {

class ConnectedPlayerTable;

// A list of players in order (the connect order, or an area's join order), followed by the
// players whose leave is being told, in the order they began to leave. Iteration, size() and
// data() read the listed players alone; WithLeaving() the whole list, the leavers last. Only
// the table changes it.
class PlayerRoster {
 public:
  using const_iterator = std::vector<multiplayer::PlayerId>::const_iterator;

  const_iterator begin() const { return players_.begin(); }
  const_iterator end() const { return players_.end() - static_cast<std::ptrdiff_t>(leaving_); }
  std::size_t size() const { return players_.size() - leaving_; }
  bool empty() const { return size() == 0; }
  const multiplayer::PlayerId* data() const { return players_.data(); }

  const std::vector<multiplayer::PlayerId>& WithLeaving() const { return players_; }

 private:
  friend class ConnectedPlayerTable;

  // Last among the listed players, ahead of the leavers.
  void Add(multiplayer::PlayerId player);
  // The first listing of the player; false when it is not listed.
  bool Remove(multiplayer::PlayerId player);
  // Moves the player's listing behind the others, as the last leaver; false when it is not
  // listed.
  bool BeginLeaving(multiplayer::PlayerId player);
  // Drops the latest leaver listing of the player; nothing when there is none.
  void EndLeaving(multiplayer::PlayerId player) noexcept;
  void Clear();

  std::vector<multiplayer::PlayerId> players_;
  std::size_t leaving_ = 0;
};

}  // namespace relay
