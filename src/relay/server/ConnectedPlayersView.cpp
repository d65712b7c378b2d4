#include "relay/server/ConnectedPlayersView.h"

#include <utility>

namespace relay {

ConnectedPlayersView::ConnectedPlayersView()
    : latest_(std::make_shared<const ConnectedPlayersSnapshot>()) {}

void ConnectedPlayersView::PublishIfChanged(const PeerManager& peers) {
  const std::uint64_t changes = peers.Players().Changes();
  if (published_ == changes) return;
  auto snapshot = std::make_shared<ConnectedPlayersSnapshot>();
  snapshot->Users = peers.ConnectedUserGuids();
  snapshot->Count = peers.ConnectedPeerCount();
  Swap(std::move(snapshot));
  published_ = changes;
}

void ConnectedPlayersView::PublishEmpty() {
  Swap(std::make_shared<const ConnectedPlayersSnapshot>());
  published_.reset();
}

std::shared_ptr<const ConnectedPlayersSnapshot> ConnectedPlayersView::Latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void ConnectedPlayersView::Swap(std::shared_ptr<const ConnectedPlayersSnapshot> snapshot) {
  {
    std::lock_guard lock(mutex_);
    latest_.swap(snapshot);
  }
  // `snapshot` now holds the one replaced: the last reference to it, if no reader kept it, is
  // let go here, outside the lock.
}

}  // namespace relay
