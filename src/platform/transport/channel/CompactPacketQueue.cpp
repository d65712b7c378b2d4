/*
 * Keeps waiting packets in order as records packed into byte blocks, so that a short packet costs
 * its own bytes and a two-byte length instead of a whole pooled buffer. A packet above
 * kSmallPacketSize leaves only a marker record in the blocks and waits itself in large_; both are
 * filled and drained in step, so the next marker always belongs to the front of large_. Pushes
 * append to the last block, while pops move head_ through the first and recycle it once its
 * records are used up.
 */
#include "platform/transport/channel/CompactPacketQueue.h"

#include <cstring>
#include <stdexcept>

namespace platform::transport {

namespace {
constexpr std::size_t kLengthSize = CompactPacketQueue::kLengthSize;
constexpr std::size_t kLarge = 0xFFFF;
// Keeps the marker distinct from every length a small record can have.
static_assert(CompactPacketQueue::kSmallPacketSize < kLarge);
// The block an emptied queue keeps for the next burst, and the first one it writes into; a
// queue that outgrows it continues in larger blocks, which are given back once it empties.
constexpr std::size_t kKeptCapacity = 4096;
// Reserve() does not check a fresh block against the record, so the largest one must fit.
static_assert(kLengthSize + CompactPacketQueue::kSmallPacketSize <= kKeptCapacity);
}  // namespace

// A record never spans two blocks: when the rest of the last block is too short, it stays unused
// and a new block begins.
std::uint8_t* CompactPacketQueue::Reserve(std::size_t record, PacketPool& pool) {
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < record) {
    Block block;
    if (blocks_.empty()) {
      block.small = keptSmall_ ? std::move(keptSmall_)
                               : std::make_unique_for_overwrite<std::uint8_t[]>(kKeptCapacity);
      block.capacity = kKeptCapacity;
    } else {
      // A queue past its first pooled block is a long one, which writes through the next.
      block.pooled = pool.AcquireBlock(blocks_.back().pooled != nullptr);
      block.capacity = kQueueBlockSize;
    }
    blocks_.push_back(std::move(block));
  }
  Block& back = blocks_.back();
  std::uint8_t* at = back.Bytes() + back.used;
  back.used += record;
  return at;
}

std::uint8_t* CompactPacketQueue::PushRecord(std::size_t length, std::size_t stored,
                                             PacketPool& pool) {
  std::uint8_t* at = Reserve(kLengthSize + stored, pool);
  // Low byte first: a length of 300 is stored as 0x2C, 0x01, and FrontLength() joins them again.
  at[0] = static_cast<std::uint8_t>(length & 0xFF);
  at[1] = static_cast<std::uint8_t>(length >> 8);
  ++count_;
  return at + kLengthSize;
}

void CompactPacketQueue::Push(PacketPtr packet, PacketPool& pool) {
  const bool small = packet->size <= kSmallPacketSize;
  const std::size_t length = small ? packet->size : kLarge;
  std::uint8_t* at = PushRecord(length, small ? length : 0, pool);
  if (small) {
    std::memcpy(at, packet->bytes.data(), length);
    pool.Release(std::move(packet));
  } else {
    large_.Push(std::move(packet));
  }
}

void CompactPacketQueue::Push(std::uint8_t header, std::span<const std::uint8_t> payload,
                              PacketPool& pool) {
  const std::size_t length = 1 + payload.size();
  // Thrown before anything is reserved, so a refused packet leaves the queue as it was.
  if (length > kSmallPacketSize) throw std::length_error("queued packet above the MTU");
  std::uint8_t* at = PushRecord(length, length, pool);
  at[0] = header;
  if (!payload.empty()) std::memcpy(at + 1, payload.data(), payload.size());
}

void CompactPacketQueue::Push(std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> payload, PacketPool& pool) {
  const std::size_t length = header.size() + payload.size();
  if (length > kSmallPacketSize) throw std::length_error("queued packet above the MTU");
  std::uint8_t* at = PushRecord(length, length, pool);
  std::memcpy(at, header.data(), header.size());
  if (!payload.empty()) std::memcpy(at + header.size(), payload.data(), payload.size());
}

// Needs a queued packet: with none, there may be no block, or only an emptied one with stale
// bytes.
std::size_t CompactPacketQueue::FrontLength() const {
  const std::uint8_t* at = blocks_.front().Bytes() + head_;
  return at[0] | static_cast<std::size_t>(at[1]) << 8;
}

// The view points into the queue's own storage, so it ends when this packet is popped or the queue
// cleared.
std::span<const std::uint8_t> CompactPacketQueue::Front() {
  const std::size_t length = FrontLength();
  if (length == kLarge) return large_.Front().View();
  return {blocks_.front().Bytes() + head_ + kLengthSize, length};
}

PacketPtr CompactPacketQueue::Pop(PacketPool& pool) {
  const std::size_t length = FrontLength();
  if (length == kLarge) {
    Advance(0, pool);
    return large_.Pop();
  }
  PacketPtr packet = pool.Acquire();
  // Copied before Advance(), which may give the block away.
  std::memcpy(packet->bytes.data(), blocks_.front().Bytes() + head_ + kLengthSize, length);
  packet->size = length;
  Advance(length, pool);
  return packet;
}

void CompactPacketQueue::PopFront(PacketPool& pool) {
  if (FrontLength() == kLarge) {
    Advance(0, pool);
    pool.Release(large_.Pop());
    return;
  }
  Advance(FrontLength(), pool);
}

void CompactPacketQueue::Recycle(Block block, PacketPool& pool) {
  if (block.small) {
    keptSmall_ = std::move(block.small);
  } else {
    pool.ReleaseBlock(std::move(block.pooled));
  }
}

void CompactPacketQueue::Advance(std::size_t length, PacketPool& pool) {
  head_ += kLengthSize + length;
  --count_;
  Block& front = blocks_.front();
  // Records remain in this block; used marks the end of the last one, not the capacity.
  if (head_ < front.used) return;
  head_ = 0;
  if (blocks_.size() == 1) {
    // Empty: a small block stays for the next burst, a pooled one goes back.
    if (front.small) {
      front.used = 0;
    } else {
      Recycle(std::move(front), pool);
      blocks_.clear();
    }
    return;
  }
  // Moved out first, because erasing the element would destroy the buffer it still owned.
  Block done = std::move(front);
  blocks_.erase(blocks_.begin());
  Recycle(std::move(done), pool);
}

void CompactPacketQueue::Clear(PacketPool& pool) {
  for (Block& block : blocks_) {
    if (block.pooled) pool.ReleaseBlock(std::move(block.pooled));
  }
  // Swapping also frees the vector's own storage, which clear() would keep.
  std::vector<Block>().swap(blocks_);
  keptSmall_.reset();
  head_ = 0;
  count_ = 0;
  large_.Clear(pool);
}

}  // namespace platform::transport
