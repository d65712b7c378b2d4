#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::transport {

// FIFO of packets stored back to back at their own size. For packets that may wait long in
// numbers (a reliable channel's messages beyond its window): a few bytes each instead of a
// whole datagram buffer.
class CompactPacketQueue {
 public:
  bool Empty() const { return head_ == bytes_.size(); }
  // At most 65,535 bytes.
  void Push(std::span<const std::uint8_t> packet);
  std::span<const std::uint8_t> Front() const;
  void Pop();
  // Empties the queue and gives its storage back.
  void Clear();

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

}  // namespace platform::transport
