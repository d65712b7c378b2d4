#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketBuffer.h"

namespace platform::transport {

// FIFO of packets for queues that may grow long (a reliable channel's messages beyond its
// window, a peer's unreliable messages between two flushes): a packet is stored at its own size,
// back to back with the others, and its buffer goes back to the pool. Only a packet above the MTU
// (which no send builds) keeps its buffer.
class CompactPacketQueue {
 public:
  // Packets up to this size are stored at their own size: every packet a send builds, the
  // 1,024-byte fragments of a large message included (a pooled buffer would hold 1,440 bytes).
  static constexpr std::size_t kSmallPacketSize = kMtu;
  static constexpr std::size_t kLengthSize = 2;

  // What a packet of `size` bytes holds while it waits here; send budgets count this.
  static constexpr std::size_t HeldBytes(std::size_t size) {
    return size <= kSmallPacketSize ? kLengthSize + size : sizeof(PacketBuffer) + sizeof(PacketPtr);
  }

  bool Empty() const { return count_ == 0; }
  std::size_t Count() const { return count_; }
  void Push(PacketPtr packet, PacketPool& pool);
  // Pushes the packet made of `header` and `payload` (at most kSmallPacketSize bytes in all)
  // without a pooled buffer in between.
  void Push(std::uint8_t header, std::span<const std::uint8_t> payload, PacketPool& pool);
  // The same with a header of several bytes.
  void Push(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
            PacketPool& pool);
  std::span<const std::uint8_t> Front();
  // The front packet in a buffer of its own (taken from `pool` for a small one).
  PacketPtr Pop(PacketPool& pool);
  // Drops the front packet, once Front() has been copied where it goes.
  void PopFront(PacketPool& pool);
  // Empties the queue and gives its storage back, the large packets' buffers to `pool`.
  void Clear(PacketPool& pool);

 private:
  // Packets are written back to back into blocks and never span two, so a block's unused tail
  // is shorter than one packet. A long queue grows by whole blocks instead of reallocating (and
  // copying, and touching fresh pages for) all it holds: a 490 KB snapshot queued at once costs
  // a few block allocations, not a chain of doublings. The first block is a small one of the
  // queue's own, which an emptied queue keeps; the others are the pool's (PacketPool's
  // queue blocks), given back as they are read through.
  struct Block {
    std::unique_ptr<std::uint8_t[]> small;
    QueueBlockPtr pooled;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::uint8_t* Bytes() const { return small ? small.get() : pooled.get(); }
  };

  std::uint8_t* Reserve(std::size_t record, PacketPool& pool);
  // Counts a record of `length` (kLarge for a packet kept aside) with `stored` bytes after its
  // length, and returns where they go.
  std::uint8_t* PushRecord(std::size_t length, std::size_t stored, PacketPool& pool);
  std::size_t FrontLength() const;
  void Advance(std::size_t length, PacketPool& pool);
  void Recycle(Block block, PacketPool& pool);

  // Each packet: its length in two bytes (kLarge for one held in large_), then its bytes.
  // blocks_.front() is read from head_ on; blocks_.back() is written to.
  std::vector<Block> blocks_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  // The small block while the queue has moved on to pooled ones.
  std::unique_ptr<std::uint8_t[]> keptSmall_;
  PacketQueue large_;
};

}  // namespace platform::transport
