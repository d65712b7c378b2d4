#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/transport/socket/DatagramBatch.h"

namespace platform::transport {

// The kernel's send calls of one endpoint on a thread of its own (TransportOptions::
// sendThread), so that sendmmsg, and on loopback the delivery into the receivers' sockets it
// runs, take another core than the endpoint's owner.
//
// The owner fills a SendBatch as before and hands the whole batch over (Hand()); it gets an
// empty batch back in exchange, one that the thread has sent, so the buffers go round a ring
// of kSlots and nothing is allocated in steady state. Batches leave in the order they were
// handed, through one thread, so every peer's datagrams keep their order. What the socket
// refused comes back to the owner with the batch (TakeFailures()).
//
// Bounded: at most kSlots batches wait. The owner asks HasRoom() before it flushes a peer and
// leaves what its peers have queued in their own (bounded) queues while the ring is nearly
// full, so it goes on reading its sockets rather than waiting here (WaitForRoom() waits a
// bounded time). When the ring is full all the
// same, Hand() waits for the oldest batch to leave: the owner then sends at the thread's pace,
// as it would on its own, and holds no more memory; nothing handed is dropped here (a datagram
// the kernel refuses is reported as before, and a reliable one is sent again by its channel).
//
// Neither side yields its core while it waits: each spins a short while, then sleeps on a
// futex until the other side wakes it. (The standard library's atomic wait gives the core
// away several times before it sleeps, and beside a busy process each of those costs the
// waiting thread a whole time slice.)
//
// Only the owner calls the members (one caller at a time: a gate's lock orders the calls of
// several threads). The thread touches only the slots handed to it and the counters.
class DatagramSender {
 public:
  // Batches in flight at most; with 64 datagrams each, 8,192 datagrams: one tick's burst at
  // the peer cap (4,096 players sending in the same tick: about 4,600 datagrams) fits whole,
  // so the owner does not wait for the thread within a burst. The batches keep the buffers
  // they grew to: at most 128 x 64 MTU-sized datagrams (12 MB), a few MB in practice.
  static constexpr std::size_t kSlots = 128;
  // Slots HasRoom() keeps for what the owner sends besides its peers' flushes (answers to what
  // it reads, at most one per datagram of a pass's receive batches) and for the one peer's
  // flush under way when the room runs out.
  static constexpr std::size_t kReserveSlots = 32;

  explicit DatagramSender(std::size_t batchCapacity);
  ~DatagramSender();
  DatagramSender(const DatagramSender&) = delete;
  DatagramSender& operator=(const DatagramSender&) = delete;

  // Starts the thread; false, with `error` set, when it cannot.
  bool Start(std::string& error);
  // Sends everything handed so far, then ends the thread. Idempotent.
  void Stop();
  bool Running() const { return thread_.joinable(); }

  // Hands `batch` (not empty) over for the socket `fd`, and puts an empty batch in its place.
  void Hand(std::unique_ptr<SendBatch>& batch, int fd);
  // Appends the failures of the batches sent since the last call to `failures`.
  void TakeFailures(std::vector<SendBatch::Failure>& failures);
  // Waits until every batch handed so far has left.
  void Drain();

  // Batches handed, and batches sent, since the start: a batch numbered n (counting from 1)
  // has left once Sent() >= n.
  std::uint64_t Handed() const { return handed_; }
  std::uint64_t Sent() const { return sent_.load(std::memory_order_acquire); }
  // Batches whose failures have been collected (Reclaimed() <= Sent()).
  std::uint64_t Reclaimed() const { return reclaimed_; }
  // How often Hand() found every slot in flight and waited.
  std::uint64_t FullWaits() const { return fullWaits_; }
  // Slots free for the owner's next batches (kSlots when the thread has sent everything).
  std::size_t Free() const { return kSlots - static_cast<std::size_t>(handed_ - Sent()); }
  // Whether more than kReserveSlots are free. Cheap enough to ask before every peer's flush:
  // it reads the thread's counter only once the room it saw last is used up.
  bool HasRoom() {
    if (handed_ < roomUntil_) return true;
    roomUntil_ = Sent() + kSlots - kReserveSlots;
    return handed_ < roomUntil_;
  }
  // Waits until HasRoom() holds or `limit` has passed; whether it holds.
  bool WaitForRoom(std::chrono::microseconds limit);

 private:
  struct Slot {
    std::unique_ptr<SendBatch> batch;
    int fd = -1;
    std::vector<SendBatch::Failure> failures;
  };

  void Loop();
  // Collects the failures of the slots sent since the last reclaim.
  void Reclaim(std::vector<SendBatch::Failure>* failures);
  // Waits until Sent() reaches `count` (true), or until `until` has passed (false).
  bool WaitSent(std::uint64_t count,
                std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

  // What each side writes sits on a cache line of its own, so that a side spinning on the
  // other's counter does not take the line from under the other's own bookkeeping.
  static constexpr std::size_t kLine = 64;

  std::vector<Slot> slots_;
  // Owner's side: batches handed, and those whose slots it has taken back (failures read).
  std::uint64_t handed_ = 0;
  std::uint64_t reclaimed_ = 0;
  std::uint64_t fullWaits_ = 0;
  // HasRoom() holds while handed_ is below this (the thread's count seen last, plus the room).
  std::uint64_t roomUntil_ = 0;
  std::vector<SendBatch::Failure> pendingFailures_;
  std::thread thread_;
  // Written by the owner, read by the thread: batches published; a futex word bumped after
  // every publish and at the stop (the thread sleeps on it); whether the owner sleeps in
  // WaitSent() (so that the thread makes the wake-up call only then); the stop.
  alignas(kLine) std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> ownerSleeps_{false};
  std::atomic<bool> stop_{false};
  // Written by the thread, read by the owner: batches sent; a futex word bumped after every
  // batch sent (the owner sleeps on it); whether the thread sleeps.
  alignas(kLine) std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint32_t> sentWord_{0};
  std::atomic<bool> threadSleeps_{false};
};

}  // namespace platform::transport
