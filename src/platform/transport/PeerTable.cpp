#include "platform/transport/PeerTable.h"

#include <algorithm>
#include <utility>

namespace platform::transport {

void PeerTable::Add(std::shared_ptr<NetPeer> peer) {
  const std::int32_t id = peer->Id();
  if (!freeIds_.empty() && freeIds_.front() == id) {
    freeIds_.pop_front();
  } else {
    nextId_ = id + 1;
  }
  const auto slot = static_cast<std::size_t>(id);
  if (slot >= byId_.size()) byId_.resize(slot + 1);
  byEndpoint_.Insert(peer->RemoteEndPoint(), peer.get());
  byId_[slot] = peer;
  inOrder_.push_back(std::move(peer));
}

std::shared_ptr<NetPeer> PeerTable::Remove(const NetPeer& peer) {
  const auto* listed = Listed(peer);
  if (listed == nullptr) return nullptr;
  std::shared_ptr<NetPeer> keep = *listed;
  byEndpoint_.Erase(peer.RemoteEndPoint(), &peer);
  inOrder_.erase(std::find(inOrder_.begin(), inOrder_.end(), keep));
  byId_[static_cast<std::size_t>(peer.Id())].reset();
  releasedIds_.push_back(peer.Id());
  return keep;
}

void PeerTable::Clear() {
  byEndpoint_.Clear();
  inOrder_.clear();
  byId_.clear();
  freeIds_.clear();
  releasedIds_.clear();
  nextId_ = 0;
}

void PeerTable::ReleaseIds() {
  freeIds_.insert(freeIds_.end(), releasedIds_.begin(), releasedIds_.end());
  releasedIds_.clear();
}

}  // namespace platform::transport
