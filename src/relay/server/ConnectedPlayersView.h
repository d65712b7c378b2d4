#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/io/Guid.h"

namespace relay {

// The connected players as the relay's table listed them after one of its changes. Never
// changed once published, so a reader may keep one as long as it likes.
struct ConnectedPlayersSnapshot {
  // The users of the connected players, in connect order (a record without a user, which only
  // a caller pairing numbers by hand makes, has none here).
  std::vector<platform::io::Guid> Users;
  // The records in the table: the count the relay's admission checks against.
  std::int32_t Count = 0;
};

// The connected players for threads other than the relay thread, which owns the table: the
// table tells the view of its one add and its one removal, and the view publishes a fresh
// snapshot at once, before the change's handling goes on (so before the player's handshake,
// or the others' notice of its leave, is sent). A reader takes the latest without waiting for
// the relay thread, however long that thread is busy.
//
// Threading: Latest() on any thread; the rest on the thread that owns the table.
class ConnectedPlayersView {
 public:
  // `capacity`: the table's; the list the view keeps is sized for it once.
  explicit ConnectedPlayersView(std::size_t capacity);
  ConnectedPlayersView(const ConnectedPlayersView&) = delete;
  ConnectedPlayersView& operator=(const ConnectedPlayersView&) = delete;

  // A record was listed / erased; `user` empty for a record without a user.
  void Listed(const platform::io::Guid& user);
  void Erased(const platform::io::Guid& user);
  void Cleared();

  std::shared_ptr<const ConnectedPlayersSnapshot> Latest() const;

 private:
  void Publish() noexcept;

  // The table's players as the snapshots show them; the owner's thread only.
  std::vector<platform::io::Guid> users_;
  std::int32_t count_ = 0;
  // Guards latest_, and is held only to copy or replace the pointer: a snapshot is built
  // before the lock is taken, and the one it replaces is let go after the lock is released.
  mutable std::mutex mutex_;
  std::shared_ptr<const ConnectedPlayersSnapshot> latest_;
};

}  // namespace relay
