#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/transport/DatagramBatch.h"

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
// Bounded: at most kSlots batches wait. The owner asks Free() before it flushes its peers and
// leaves what they have queued in their own (bounded) queues while the ring is nearly full,
// so it goes on reading its sockets rather than waiting here. When the ring is full all the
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
// several threads). The thread touches only the slots handed to it and the two counters.
class DatagramSender {
 public:
  // Batches in flight at most; with 64 datagrams each, 8,192 datagrams: one tick's burst at
  // the peer cap (4,096 players sending in the same tick: about 4,600 datagrams) fits whole,
  // so the owner does not wait for the thread within a burst. The batches keep the buffers
  // they grew to: at most 128 x 64 MTU-sized datagrams (12 MB), a few MB in practice.
  static constexpr std::size_t kSlots = 128;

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

 private:
  struct Slot {
    std::unique_ptr<SendBatch> batch;
    int fd = -1;
    std::vector<SendBatch::Failure> failures;
  };

  void Loop();
  // Collects the failures of the slots sent since the last reclaim.
  void Reclaim(std::vector<SendBatch::Failure>* failures);
  // Waits until Sent() reaches `count`.
  void WaitSent(std::uint64_t count);

  std::vector<Slot> slots_;
  // Owner's side: batches handed, and those whose slots it has taken back (failures read).
  std::uint64_t handed_ = 0;
  std::uint64_t reclaimed_ = 0;
  std::uint64_t fullWaits_ = 0;
  std::vector<SendBatch::Failure> pendingFailures_;
  // Batches published to the thread; written by the owner, read by the thread.
  std::atomic<std::uint64_t> published_{0};
  // Batches sent; written by the thread, read by the owner.
  std::atomic<std::uint64_t> sent_{0};
  // Futex words: bumped by the owner after every publish and at the stop (the thread sleeps
  // on it), and by the thread after every batch sent (the owner sleeps on it in WaitSent()).
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<std::uint32_t> sentWord_{0};
  // Set by a side before it sleeps, so that the other makes the wake-up call only then.
  std::atomic<bool> threadSleeps_{false};
  std::atomic<bool> ownerSleeps_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace platform::transport
