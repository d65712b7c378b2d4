#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/transport/Limits.h"

namespace platform::transport {

// Storage of one packet, sized for the largest datagram a client may send.
struct PacketBuffer {
  std::array<std::uint8_t, kMaxDatagramSize> bytes;
  std::size_t size = 0;

  std::span<const std::uint8_t> View() const { return {bytes.data(), size}; }
};

using PacketPtr = std::unique_ptr<PacketBuffer>;

// What a queued packet really holds, however few bytes it carries: its whole buffer. Send
// budgets count this, so a queue of tiny messages cannot outgrow them.
inline constexpr std::size_t kQueuedPacketCost = sizeof(PacketBuffer);

// Free list of packet buffers so that steady traffic allocates nothing. Not thread-safe:
// the owning host's lock guards it. Buffers outliving the pool simply free themselves.
class PacketPool {
 public:
  // Keeps at most this many idle buffers; the rest go back to the heap.
  static constexpr std::size_t kMaxIdle = 8192;

  PacketPtr Acquire();
  void Release(PacketPtr packet);
  std::size_t IdleCount() const { return free_.size(); }

 private:
  std::vector<PacketPtr> free_;
};

// FIFO of packets that keeps its capacity, so pushes and pops allocate nothing once warm.
class PacketQueue {
 public:
  bool Empty() const { return head_ == items_.size(); }
  std::size_t Size() const { return items_.size() - head_; }
  void Push(PacketPtr packet) { items_.push_back(std::move(packet)); }
  PacketBuffer& Front() { return *items_[head_]; }
  PacketPtr Pop();
  // Returns every queued packet to the pool.
  void Clear(PacketPool& pool);

 private:
  std::vector<PacketPtr> items_;
  std::size_t head_ = 0;
};

}  // namespace platform::transport
