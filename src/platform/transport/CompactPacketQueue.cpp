/*
 * Queues packets in order while holding small ones as plain bytes, so their pooled buffers go back
 * at once. Each packet has a length record in bytes_; a large one has only a marker there and
 * stays whole in large_. Reading starts at head_, and Advance moves it and reclaims space. Front,
 * Pop and PopFront do not check for an empty queue, so the caller must.
 */
#include "platform/transport/CompactPacketQueue.h"

#include <cstring>

namespace platform::transport {

namespace {
constexpr std::size_t kLengthSize = CompactPacketQueue::kLengthSize;
constexpr std::size_t kLarge = 0xFFFF;
// Keeps a real small length from ever being mistaken for the large-packet marker.
static_assert(CompactPacketQueue::kSmallPacketSize < kLarge);
// Storage an emptied queue keeps for the next burst; more is given back.
constexpr std::size_t kKeptCapacity = 4096;
}  // namespace

void CompactPacketQueue::Push(PacketPtr packet, PacketPool& pool) {
  const bool small = packet->size <= kSmallPacketSize;
  const std::size_t length = small ? packet->size : kLarge;
  // Low byte first, as FrontLength reads it: a length of 300 (0x012C) is stored as 2C 01.
  bytes_.push_back(static_cast<std::uint8_t>(length & 0xFF));
  bytes_.push_back(static_cast<std::uint8_t>(length >> 8));
  if (small) {
    bytes_.insert(bytes_.end(), packet->bytes.begin(),
                  packet->bytes.begin() + static_cast<std::ptrdiff_t>(packet->size));
    pool.Release(std::move(packet));
  } else {
    large_.Push(std::move(packet));
  }
}

std::size_t CompactPacketQueue::FrontLength() const {
  return bytes_[head_] | static_cast<std::size_t>(bytes_[head_ + 1]) << 8;
}

// For a small packet the view points into bytes_, so the next Push, Pop, PopFront or Clear may
// invalidate it.
std::span<const std::uint8_t> CompactPacketQueue::Front() {
  const std::size_t length = FrontLength();
  if (length == kLarge) return large_.Front().View();
  return {bytes_.data() + head_ + kLengthSize, length};
}

PacketPtr CompactPacketQueue::Pop(PacketPool& pool) {
  const std::size_t length = FrontLength();
  if (length == kLarge) {
    // A marker has no payload behind it, so only the length record is skipped. Markers and large_
    // must be consumed together to keep the order.
    Advance(0);
    return large_.Pop();
  }
  PacketPtr packet = pool.Acquire();
  std::memcpy(packet->bytes.data(), bytes_.data() + head_ + kLengthSize, length);
  packet->size = length;
  Advance(length);
  return packet;
}

void CompactPacketQueue::PopFront(PacketPool& pool) {
  if (FrontLength() == kLarge) {
    Advance(0);
    pool.Release(large_.Pop());
    return;
  }
  Advance(FrontLength());
}

void CompactPacketQueue::Advance(std::size_t length) {
  head_ += kLengthSize + length;
  if (head_ == bytes_.size()) {
    if (bytes_.capacity() > kKeptCapacity) std::vector<std::uint8_t>().swap(bytes_);
    bytes_.clear();
    // Reading restarts at the front, as the vector is now empty.
    head_ = 0;
  } else if (head_ >= kKeptCapacity && head_ * 2 >= bytes_.size()) {
    // A queue that never drains would otherwise only grow.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void CompactPacketQueue::Clear(PacketPool& pool) {
  // Swapping with an empty vector frees the storage whatever its size, where clear() would keep
  // the capacity.
  std::vector<std::uint8_t>().swap(bytes_);
  head_ = 0;
  large_.Clear(pool);
}

}  // namespace platform::transport
