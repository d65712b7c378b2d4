#include "platform/transport/PacketBuffer.h"

namespace platform::transport {

PacketPtr PacketPool::Acquire() {
  if (free_.empty()) return std::make_unique<PacketBuffer>();
  PacketPtr packet = std::move(free_.back());
  free_.pop_back();
  packet->size = 0;
  return packet;
}

void PacketPool::Release(PacketPtr packet) {
  if (packet && free_.size() < kMaxIdle) free_.push_back(std::move(packet));
}

PacketPtr PacketQueue::Pop() {
  PacketPtr packet = std::move(items_[head_++]);
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
  }
  return packet;
}

void PacketQueue::Clear(PacketPool& pool) {
  while (!Empty()) pool.Release(Pop());
}

}  // namespace platform::transport
