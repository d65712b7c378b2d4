#include "platform/transport/EndpointIndex.h"

#include <utility>

namespace platform::transport {

namespace {
constexpr std::size_t kInitialSlots = 16;
}  // namespace

NetPeer* EndpointIndex::Find(const Endpoint& endpoint) const {
  if (slots_.empty()) return nullptr;
  for (std::size_t i = Home(endpoint);; i = (i + 1) & mask_) {
    const Slot& slot = slots_[i];
    if (slot.peer == nullptr) return nullptr;
    if (slot.endpoint == endpoint) return slot.peer;
  }
}

void EndpointIndex::Insert(const Endpoint& endpoint, NetPeer* peer) {
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  for (std::size_t i = Home(endpoint);; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.peer == nullptr) {
      slot = Slot{endpoint, peer};
      size_++;
      return;
    }
    if (slot.endpoint == endpoint) {
      slot.peer = peer;
      return;
    }
  }
}

bool EndpointIndex::Erase(const Endpoint& endpoint, const NetPeer* peer) {
  if (slots_.empty()) return false;
  std::size_t hole = Home(endpoint);
  for (;; hole = (hole + 1) & mask_) {
    const Slot& slot = slots_[hole];
    if (slot.peer == nullptr) return false;
    if (slot.endpoint == endpoint) break;
  }
  if (slots_[hole].peer != peer) return false;
  // Backward shift: each later entry of the run that may live in the hole moves into it, so
  // no lookup ever stops early at a freed slot.
  for (std::size_t next = (hole + 1) & mask_; slots_[next].peer != nullptr;
       next = (next + 1) & mask_) {
    const std::size_t home = Home(slots_[next].endpoint);
    // The entry may move back when its home is not in the cyclic range (hole, next].
    const bool homeAfterHole = ((next - home) & mask_) < ((next - hole) & mask_);
    if (homeAfterHole) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot{};
  size_--;
  return true;
}

void EndpointIndex::Clear() {
  std::vector<Slot>().swap(slots_);
  mask_ = 0;
  size_ = 0;
}

void EndpointIndex::Grow() {
  std::vector<Slot> old = std::exchange(slots_, {});
  const std::size_t count = old.empty() ? kInitialSlots : old.size() * 2;
  slots_.resize(count);
  mask_ = count - 1;
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.peer != nullptr) Insert(slot.endpoint, slot.peer);
  }
}

}  // namespace platform::transport
