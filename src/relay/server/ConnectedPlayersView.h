#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/io/Guid.h"
#include "relay/server/PeerManager.h"

namespace relay {

// The connected players as the relay's table listed them at the end of a pass. Never changed
// once published, so a reader may keep one as long as it likes.
struct ConnectedPlayersSnapshot {
  // The users of the connected players, in connect order (PeerManager::ConnectedUserGuids).
  std::vector<platform::io::Guid> Users;
  // The records in the table: the count the relay's admission checks against.
  std::int32_t Count = 0;
};

// The connected players for threads other than the relay thread, which owns the table: the
// relay thread publishes a fresh snapshot at the end of every pass that changed the table, and
// a reader takes the latest without waiting for the relay thread, however long that thread is
// busy. A reader that took its snapshot after a pass ended sees that pass's players.
//
// Threading: Latest() on any thread; PublishIfChanged() and PublishEmpty() on the relay thread
// only.
class ConnectedPlayersView {
 public:
  ConnectedPlayersView();
  ConnectedPlayersView(const ConnectedPlayersView&) = delete;
  ConnectedPlayersView& operator=(const ConnectedPlayersView&) = delete;

  // Publishes the table's players when it changed since the last publish; otherwise does
  // nothing (a pass that changed nothing costs one comparison).
  void PublishIfChanged(const PeerManager& peers);
  // Publishes that nobody is connected (the relay stopped: the transport ended every peer
  // without their disconnect handling, so the table is no longer what is connected). The next
  // PublishIfChanged() publishes the table again.
  void PublishEmpty();

  std::shared_ptr<const ConnectedPlayersSnapshot> Latest() const;

 private:
  void Swap(std::shared_ptr<const ConnectedPlayersSnapshot> snapshot);

  // Guards latest_, and is held only to copy or replace the pointer: the snapshot is built
  // before the lock is taken and released after it is let go.
  mutable std::mutex mutex_;
  std::shared_ptr<const ConnectedPlayersSnapshot> latest_;
  // The table's change count that latest_ shows; relay thread only.
  std::optional<std::uint64_t> published_;
};

}  // namespace relay
