#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/transport/wire/Limits.h"

namespace platform::transport {

// Storage of one packet, sized for the largest datagram a client may send.
struct PacketBuffer {
  std::array<std::uint8_t, kMaxDatagramSize> bytes;
  std::size_t size = 0;

  std::span<const std::uint8_t> View() const { return {bytes.data(), size}; }
};

using PacketPtr = std::unique_ptr<PacketBuffer>;

// The storage blocks a long compact queue grows by. They are mapped apart from the heap: the
// blocks of a burst's queues (thousands of peers each owed thousands of messages) go back to
// the system once those queues drain, where freed heap memory between longer-lived
// allocations would stay resident. When the system maps no more (its count of mappings is
// bounded too), a block comes from the heap instead.
struct QueueBlockFree {
  bool mapped = true;
  void operator()(std::uint8_t* block) const noexcept;
};
using QueueBlockPtr = std::unique_ptr<std::uint8_t[], QueueBlockFree>;
inline constexpr std::size_t kQueueBlockSize = 64 * 1024;

// What a queued packet really holds, however few bytes it carries: its whole buffer. Send
// budgets count this, so a queue of tiny messages cannot outgrow them.
inline constexpr std::size_t kQueuedPacketCost = sizeof(PacketBuffer);

// Free list of packet buffers so that steady traffic allocates nothing. Not thread-safe:
// the owning host's lock guards it. Buffers outliving the pool simply free themselves.
class PacketPool {
 public:
  // Keeps at most this many idle buffers; the rest go back to the heap.
  static constexpr std::size_t kMaxIdle = 8192;

  // Keeps this many idle queue blocks (4 MiB) for good, for any queue of the host to reuse,
  // so that steady traffic through long queues maps nothing. Past them, idle blocks are kept
  // while they are needed again: a burst's queues drain and grow again by turns (a restart's
  // join notices reach thousands of peers in waves), and unmapping a block to map another
  // moments later costs far more than the writes into it (each unmapping waits for every core
  // that ran the process to drop the block's pages from its TLB). Trim() gives back, at a
  // bounded pace, the blocks that stayed idle through a whole trim period; at most
  // kMaxIdleBlocksHeld are kept idle at any time, and the rest go back with the next Trim()
  // call, all of them at once.
  static constexpr std::size_t kMaxIdleBlocks = 64;
  static constexpr std::size_t kMaxIdleBlocksHeld = 8192;
  static constexpr std::int64_t kTrimPeriodMs = 1000;
  static constexpr std::size_t kMaxTrimPerCall = 32;

  PacketPtr Acquire();
  void Release(PacketPtr packet);
  std::size_t IdleCount() const { return free_.size(); }
  // A block of kQueueBlockSize bytes; throws std::bad_alloc when there is no memory for one.
  // `populate`: a fresh one is mapped with its pages, for a caller about to write through it
  // (one call costs a fraction of faulting its 16 pages in one by one, but a block only partly
  // written then holds all of its memory).
  QueueBlockPtr AcquireBlock(bool populate = false);
  void ReleaseBlock(QueueBlockPtr block);
  std::size_t IdleBlockCount() const { return freeBlocks_.size(); }
  // Called now and then (a host's periodic update): once per trim period, the idle blocks past
  // kMaxIdleBlocks that no acquire needed during the period are due to go back; each call gives
  // back at most kMaxTrimPerCall of them, those lowest in memory, in as few unmappings as
  // their runs of neighbours take.
  void Trim(std::int64_t nowMs);

 private:
  std::vector<PacketPtr> free_;
  // Blocks are taken from the back (the last given back) and trimmed from the front, which
  // each trim period that has blocks to give back sorts by address.
  std::vector<QueueBlockPtr> freeBlocks_;
  // Given back past kMaxIdleBlocksHeld: they go back to the system with the next Trim(), in
  // runs, not one unmapping each as the queues drain.
  std::vector<QueueBlockPtr> overflow_;
  // The fewest idle blocks since the period began, and the blocks due to go back.
  std::size_t idleLowWater_ = 0;
  std::size_t trimDue_ = 0;
  std::int64_t periodStartMs_ = 0;
  bool periodStarted_ = false;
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
