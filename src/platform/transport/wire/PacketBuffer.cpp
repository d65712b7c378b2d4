#include "platform/transport/wire/PacketBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <span>

namespace platform::transport {

void QueueBlockFree::operator()(std::uint8_t* block) const noexcept {
  if (block == nullptr) return;
  if (mapped) {
    ::munmap(block, kQueueBlockSize);
  } else {
    delete[] block;
  }
}

namespace {
// Gives the blocks (ascending by address) back to the system, each run of blocks next to each
// other in memory in one unmapping: an unmapping has every core that ran the process drop the
// pages from its TLB, and that wait, not the length, is what it costs.
void GiveBack(std::span<QueueBlockPtr> blocks) {
  std::uint8_t* run = nullptr;
  std::size_t length = 0;
  const auto unmap = [&] {
    if (length != 0) ::munmap(run, length);
    run = nullptr;
    length = 0;
  };
  for (QueueBlockPtr& block : blocks) {
    if (!block) continue;
    if (!block.get_deleter().mapped) {
      block.reset();
      continue;
    }
    std::uint8_t* const bytes = block.release();
    if (run != nullptr && run + length == bytes) {
      length += kQueueBlockSize;
      continue;
    }
    unmap();
    run = bytes;
    length = kQueueBlockSize;
  }
  unmap();
}

void SortByAddress(std::vector<QueueBlockPtr>& blocks) {
  std::sort(blocks.begin(), blocks.end(), [](const QueueBlockPtr& a, const QueueBlockPtr& b) {
    return std::less<>()(a.get(), b.get());
  });
}
}  // namespace

QueueBlockPtr PacketPool::AcquireBlock(bool populate) {
  if (!overflow_.empty()) {
    QueueBlockPtr block = std::move(overflow_.back());
    overflow_.pop_back();
    return block;
  }
  if (!freeBlocks_.empty()) {
    QueueBlockPtr block = std::move(freeBlocks_.back());
    freeBlocks_.pop_back();
    idleLowWater_ = std::min(idleLowWater_, freeBlocks_.size());
    return block;
  }
  void* mapped = ::mmap(nullptr, kQueueBlockSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
  if (mapped == MAP_FAILED) {
    return QueueBlockPtr(new std::uint8_t[kQueueBlockSize], QueueBlockFree{false});
  }
  return QueueBlockPtr(static_cast<std::uint8_t*>(mapped));
}

void PacketPool::ReleaseBlock(QueueBlockPtr block) {
  if (!block) return;
  if (freeBlocks_.size() < kMaxIdleBlocksHeld) {
    freeBlocks_.push_back(std::move(block));
  } else {
    overflow_.push_back(std::move(block));
  }
}

void PacketPool::Trim(std::int64_t nowMs) {
  if (!overflow_.empty()) {
    SortByAddress(overflow_);
    GiveBack(overflow_);
    overflow_.clear();
  }
  if (!periodStarted_) {
    periodStarted_ = true;
    periodStartMs_ = nowMs;
    idleLowWater_ = freeBlocks_.size();
  }
  if (nowMs - periodStartMs_ >= kTrimPeriodMs) {
    // Blocks idle through the whole period were not needed in it.
    if (idleLowWater_ > kMaxIdleBlocks) {
      trimDue_ += idleLowWater_ - kMaxIdleBlocks;
      // Idle blocks are all alike: those that go are the lowest in memory, which the system
      // mapped next to each other, so that a few unmappings give back many.
      SortByAddress(freeBlocks_);
    }
    periodStartMs_ = nowMs;
    idleLowWater_ = freeBlocks_.size();
  }
  const std::size_t spare =
      freeBlocks_.size() > kMaxIdleBlocks ? freeBlocks_.size() - kMaxIdleBlocks : 0;
  trimDue_ = std::min(trimDue_, spare);
  if (trimDue_ == 0) return;
  const std::size_t count = std::min(trimDue_, kMaxTrimPerCall);
  GiveBack(std::span<QueueBlockPtr>(freeBlocks_.data(), count));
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
