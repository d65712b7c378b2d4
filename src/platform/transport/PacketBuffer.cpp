/*
 * Recycles queue blocks and packet buffers, and pops the packet FIFO whose buffers go back to the
 * pool. Both free lists are reused from the back, so blocks idle longest collect at the front,
 * where Trim() frees them. AcquireBlock() and Trim() share idleLowWater_, the fewest idle blocks
 * seen in the current period.
 */
#include "platform/transport/PacketBuffer.h"

#include <sys/mman.h>

#include <algorithm>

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
    idleLowWater_ = std::min(idleLowWater_, freeBlocks_.size());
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
  // A block that is not kept is freed when the parameter is destroyed.
  if (block && freeBlocks_.size() < kMaxIdleBlocksHeld) freeBlocks_.push_back(std::move(block));
}

void PacketPool::Trim(std::int64_t nowMs) {
  if (!periodStarted_) {
    periodStarted_ = true;
    periodStartMs_ = nowMs;
    idleLowWater_ = freeBlocks_.size();
  }
  if (nowMs - periodStartMs_ >= kTrimPeriodMs) {
    // Blocks idle through the whole period were not needed in it.
    if (idleLowWater_ > kMaxIdleBlocks) trimDue_ += idleLowWater_ - kMaxIdleBlocks;
    periodStartMs_ = nowMs;
    idleLowWater_ = freeBlocks_.size();
  }
  const std::size_t spare =
      freeBlocks_.size() > kMaxIdleBlocks ? freeBlocks_.size() - kMaxIdleBlocks : 0;
  trimDue_ = std::min(trimDue_, spare);
  if (trimDue_ == 0) return;
  // A large excess is paid off over several calls: with 10 due and a cap of 4, successive calls
  // would free 4, 4 and 2.
  const std::size_t count = std::min(trimDue_, kMaxTrimPerCall);
  freeBlocks_.erase(freeBlocks_.begin(), freeBlocks_.begin() + static_cast<std::ptrdiff_t>(count));
  trimDue_ -= count;
  idleLowWater_ = std::min(idleLowWater_, freeBlocks_.size());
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
  // The queue must not be empty. With two items, head_ becomes 1, then 2, which equals the size,
  // so the vector is cleared and its capacity kept.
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
