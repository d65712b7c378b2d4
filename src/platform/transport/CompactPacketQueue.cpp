#include "platform/transport/CompactPacketQueue.h"

#include <cassert>

namespace platform::transport {

namespace {
constexpr std::size_t kLengthSize = 2;
// Storage an emptied queue keeps for the next burst; more is given back.
constexpr std::size_t kKeptCapacity = 4096;
}  // namespace

void CompactPacketQueue::Push(std::span<const std::uint8_t> packet) {
  assert(packet.size() <= 0xFFFF);
  bytes_.push_back(static_cast<std::uint8_t>(packet.size() & 0xFF));
  bytes_.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
  bytes_.insert(bytes_.end(), packet.begin(), packet.end());
}

std::span<const std::uint8_t> CompactPacketQueue::Front() const {
  const std::size_t length = bytes_[head_] | static_cast<std::size_t>(bytes_[head_ + 1]) << 8;
  return {bytes_.data() + head_ + kLengthSize, length};
}

void CompactPacketQueue::Pop() {
  head_ += kLengthSize + Front().size();
  if (head_ == bytes_.size()) {
    if (bytes_.capacity() > kKeptCapacity) {
      Clear();
    } else {
      bytes_.clear();
      head_ = 0;
    }
  } else if (head_ >= kKeptCapacity && head_ * 2 >= bytes_.size()) {
    // A queue that never drains would otherwise only grow.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void CompactPacketQueue::Clear() {
  std::vector<std::uint8_t>().swap(bytes_);
  head_ = 0;
}

}  // namespace platform::transport
