/*
 * Keeps the peer lists, the endpoint index and the schedule consistent as peers come and go. Add()
 * takes an id and lists the peer; Remove() undoes this and parks the id in releasedIds_ until
 * ReleaseIds() moves it to freeIds_. Marks in the peer's connection (lingering, dirtyAt, cutOff)
 * tell which work lists may hold it.
 */
#include "platform/transport/PeerTable.h"

#include <algorithm>
#include <utility>

#include "platform/transport/PeerConnection.h"

namespace platform::transport {

void PeerTable::Add(std::shared_ptr<NetPeer> peer, std::int64_t dueMs) {
  const std::int32_t id = peer->Id();
  // The id must come from NextId(). With 3 first in freeIds_ and nextId_ at 5, id 3 is popped;
  // with freeIds_ empty, id 5 makes nextId_ 6.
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
  schedule_.Set(id, dueMs);
}

std::shared_ptr<NetPeer> PeerTable::Remove(const NetPeer& peer) {
  const auto* listed = Listed(peer);
  if (listed == nullptr) return nullptr;
  // A copy, because listed points into byId_, whose slot is reset below.
  std::shared_ptr<NetPeer> keep = *listed;
  auto& c = *peer.conn_;
  if (c.lingering) {
    lingering_.erase(c.lingerPosition);
    c.lingering = false;
  }
  if (c.dirtyAt >= 0) {
    const auto at = static_cast<std::size_t>(c.dirtyAt);
    if (at < dirty_.size() && dirty_[at] == keep) dirty_[at].reset();
    c.dirtyAt = -1;
  }
  if (c.cutOff) {
    // cutOff stays set after TakeCutOff(), so the peer may no longer be in the list.
    if (const auto it = std::find(cutOff_.begin(), cutOff_.end(), keep); it != cutOff_.end()) {
      it->reset();
    }
  }
  schedule_.Remove(peer.Id());
  byEndpoint_.Erase(peer.RemoteEndPoint(), &peer);
  inOrder_.erase(std::find(inOrder_.begin(), inOrder_.end(), keep));
  byId_[static_cast<std::size_t>(peer.Id())].reset();
  releasedIds_.push_back(peer.Id());
  return keep;
}

void PeerTable::Clear() {
  // Handles held elsewhere can outlive the table's entries, so marks that refer to its lists are
  // cleared first.
  for (auto& peer : lingering_) peer->conn_->lingering = false;
  for (auto& peer : dirty_) {
    if (peer) peer->conn_->dirtyAt = -1;
  }
  lingering_.clear();
  dirty_.clear();
  cutOff_.clear();
  schedule_.Clear();
  byEndpoint_.Clear();
  inOrder_.clear();
  byId_.clear();
  freeIds_.clear();
  releasedIds_.clear();
  // nextSerial_ goes on, so serials stay unique while ids restart.
  nextId_ = 0;
}

void PeerTable::ReleaseIds() {
  freeIds_.insert(freeIds_.end(), releasedIds_.begin(), releasedIds_.end());
  releasedIds_.clear();
}

void PeerTable::ReleaseIds(std::size_t count) {
  const auto end =
      releasedIds_.begin() + static_cast<std::ptrdiff_t>(std::min(count, releasedIds_.size()));
  freeIds_.insert(freeIds_.end(), releasedIds_.begin(), end);
  releasedIds_.erase(releasedIds_.begin(), end);
}

void PeerTable::Linger(const NetPeer& peer) {
  const auto* listed = Listed(peer);
  auto& c = *peer.conn_;
  if (listed == nullptr || c.lingering) return;
  c.lingerPosition = lingering_.insert(lingering_.end(), *listed);
  c.lingering = true;
}

void PeerTable::MarkDirty(NetPeer& peer) {
  auto& c = *peer.conn_;
  if (c.dirtyAt >= 0) return;
  const auto* listed = Listed(peer);
  if (listed == nullptr) return;
  c.dirtyAt = static_cast<std::int32_t>(dirty_.size());
  dirty_.push_back(*listed);
}

void PeerTable::TakeDirty(std::vector<std::shared_ptr<NetPeer>>& into) {
  into.swap(dirty_);
  // One pass unmarks them and closes the places removals emptied.
  std::size_t kept = 0;
  // For A, null, B the pass moves B to place 1 and the resize leaves two.
  for (std::size_t at = 0; at < into.size(); ++at) {
    if (!into[at]) continue;
    into[at]->conn_->dirtyAt = -1;
    if (kept != at) into[kept] = std::move(into[at]);
    ++kept;
  }
  into.resize(kept);
}

bool PeerTable::MarkCutOff(NetPeer& peer) {
  const auto* listed = Listed(peer);
  if (listed == nullptr) return false;
  peer.conn_->cutOff = true;
  cutOff_.push_back(*listed);
  return true;
}

void PeerTable::TakeCutOff(std::vector<std::shared_ptr<NetPeer>>& into) {
  into.swap(cutOff_);
  // Drops the places Remove() emptied; the rest keep their order.
  std::erase(into, nullptr);
}

}  // namespace platform::transport
