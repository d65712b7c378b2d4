#include "platform/transport/PacketBuffer.h"

#include <sys/mman.h>

namespace platform::transport {

void QueueBlockFree::operator()(std::uint8_t* block) const noexcept {
  if (block == nullptr) return;
  if (mapped) {
    ::munmap(block, kQueueBlockSize);
  } else {
    delete[] block;
  }
}

QueueBlockPtr PacketPool::AcquireBlock() {
  if (!freeBlocks_.empty()) {
    QueueBlockPtr block = std::move(freeBlocks_.back());
    freeBlocks_.pop_back();
    return block;
  }
  void* mapped =
      ::mmap(nullptr, kQueueBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) {
    return QueueBlockPtr(new std::uint8_t[kQueueBlockSize], QueueBlockFree{false});
  }
  return QueueBlockPtr(static_cast<std::uint8_t*>(mapped));
}

void PacketPool::ReleaseBlock(QueueBlockPtr block) {
  if (block && freeBlocks_.size() < kMaxIdleBlocks) freeBlocks_.push_back(std::move(block));
}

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
