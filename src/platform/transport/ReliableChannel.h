#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "platform/transport/ChannelIo.h"
#include "platform/transport/CompactPacketQueue.h"
#include "platform/transport/Limits.h"
#include "platform/transport/PacketBuffer.h"

namespace platform::transport {

// ReliableOrdered or ReliableUnordered on one channel id: a 64-packet send window with
// resends until acknowledged, and a 64-packet receive window with duplicate filtering,
// ordered hold and the whole-window ack.
class ReliableChannel {
 public:
  ReliableChannel(std::uint8_t channelId, bool ordered);

  std::uint8_t ChannelId() const { return channelId_; }

  // A finished Channeled packet (sequence still blank) waiting for a window slot; it is kept
  // at its own size and its buffer goes back to `pool`. The caller counts
  // CompactPacketQueue::HeldBytes(size) against the peer's queued budget; the channel moves
  // that count to what the packet holds in flight, and gives it back when it is acknowledged.
  void Enqueue(PacketPtr packet, PacketPool& pool) { outgoing_.Push(std::move(packet), pool); }
  // The same, a small packet's buffer freed.
  void Enqueue(PacketPtr packet);
  // The same for the packet of `header` and `payload` (at most the MTU in all), written
  // straight into the queue without a pooled buffer in between.
  void Enqueue(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
               PacketPool& pool) {
    outgoing_.Push(header, payload, pool);
  }
  // Ack, new packets into free slots, then first sends and resends.
  void Update(ChannelIo& io);
  // An Ack packet for this channel; invalid ones are ignored (false).
  bool ProcessAck(std::span<const std::uint8_t> ack, ChannelIo& io);
  // A Channeled or ReliableMerged data packet; false when dropped or refused (the sink's
  // AdmitPacket) without an ack.
  bool ProcessData(std::uint16_t sequence, std::span<const std::uint8_t> packet, ChannelIo& io);

  bool HasPendingWork() const;
  // When Update() next has something to do: now for an ack, a waiting packet with window
  // room or a packet the acks showed lost, the earliest resend otherwise, kNeverDue with
  // nothing to send.
  std::int64_t NextDueMs(std::int64_t nowMs, int resendDelayMs) const;
  // Packets waiting for window room (an ack that frees some makes the channel due).
  bool HasWaiting() const { return !outgoing_.Empty(); }
  // Packets in flight that later acknowledgements showed lost: the next update resends them
  // without waiting for the resend delay.
  bool HasLost() const { return lost_.any(); }
  // The delay after which a packet in flight is sent again: the peer's resend delay, doubled
  // for each further resend round that brought no acknowledgement (up to 16 times, and no
  // further than kMaxBackedOffDelayMs unless the peer's own delay is longer), so that a peer
  // whose acks are lost or late is not sent ever more copies of what it may already hold.
  int ResendDelayMs(int resendDelayMs) const;
  // Packets acknowledged after this many packets sent later were: the ones before them are
  // lost rather than overtaken.
  static constexpr std::uint32_t kReorderAllowance = 3;
  static constexpr int kMaxBackoffShift = 4;
  // After losses, the packets entering the window this close to its start go twice (their
  // loss would hold the window back a round trip): kFrontPerLossShare per lost share of the
  // recent packets (a share of 5 % gives 25), at most kMaxDuplicateFront.
  int DuplicateFront() const;
  static constexpr std::uint32_t kFrontPerLossShare = 500;
  static constexpr std::uint32_t kMaxDuplicateFront = 32;
  // The recent packets: the counts are halved each time this many have been acknowledged.
  static constexpr std::uint32_t kLossSpan = 512;
  static constexpr int kProbeSlackMs = 15;
  // How long a packet is given before its silence counts as a loss when the acks show it
  // overtaken, or when nothing sent after it could show that: the round trip the acks show,
  // a quarter more and kProbeSlackMs for the peer's ack delay; never more than the resend
  // delay, which it is before the first ack.
  int ProbeDelayMs(int resendDelayMs) const;
  static constexpr int kMaxBackedOffDelayMs = 1000;
  // Every window slot holds a packet in flight: a new packet can only wait for an ack.
  bool WindowFull() const;
  static constexpr std::int64_t kNeverDue = std::numeric_limits<std::int64_t>::max();
  // An oldest send time that makes the next Update() walk the whole window.
  static constexpr std::int64_t kSendAllNow = std::numeric_limits<std::int64_t>::min() / 2;
  // Packets of ours wait for a slot or for their ack.
  bool AwaitsAcks() const { return !outgoing_.Empty() || localWindowStart_ != localSequence_; }
  // The packets in flight count as never sent, so the next update sends them at once: what an
  // unproven peer's budget held back goes as soon as its proof arrives.
  void SendInFlightNow() {
    everSent_.reset();
    lost_.reset();
    holeResent_.reset();
    overtakenDueMs_ = kNeverDue;
    oldestSentMs_ = kSendAllNow;
  }
  // Returns every buffer to the pool.
  void Clear(PacketPool& pool);

 private:
  void FillWindow(ChannelIo& io);
  // Marks lost the packets overtaken by an acknowledged later one whose probe delay is over.
  void MarkOvertaken(std::int64_t nowMs, int probeDelayMs);
  // Sends the slot's packet as a new transmission: when it left, its number (a copy sent
  // after it keeps the first one's as its group's).
  void Transmit(std::size_t slot, ChannelIo& io);
  // Counts a packet the acks showed lost among the recent ones.
  void NoteLoss();
  std::int64_t HeadProbeDueMs(int resendDelayMs) const;
  // Packs the queue's front and the messages after it that fit into one ReliableMerged packet,
  // read where they are queued; takes them off the queue and adds the bytes they held there to
  // `left`.
  PacketPtr PackMerged(ChannelIo& io, std::size_t& left);

  const std::uint8_t channelId_;
  const bool ordered_;

  // Sender. Waiting packets are held at their own size, and so are small ones in flight: a
  // burst of small messages to many slow peers costs their bytes, not a datagram buffer each.
  // Larger packets in flight keep their pooled buffer. A slot with neither is free.
  // queuedBytes_ holds what each slot counts against the peer's budget.
  std::span<const std::uint8_t> InFlight(std::size_t slot) const;
  bool SlotUsed(std::size_t slot) const { return pending_[slot] || !pendingSmall_[slot].empty(); }
  CompactPacketQueue outgoing_;
  std::array<PacketPtr, kWindowSize> pending_{};
  std::array<std::vector<std::uint8_t>, kWindowSize> pendingSmall_{};
  std::array<std::int64_t, kWindowSize> sentAtMs_{};
  std::array<std::size_t, kWindowSize> queuedBytes_{};
  std::bitset<kWindowSize> everSent_;
  // Each packet's latest transmission, numbered in the order they left; the highest first
  // transmission (firstOrder_) among the acknowledged packets. A packet in flight whose
  // transmission is more than kReorderAllowance before that one is lost (lost_) and goes again
  // on the next update.
  std::array<std::uint32_t, kWindowSize> sentOrder_{};
  std::uint32_t sendCounter_ = 0;
  std::uint32_t ackedOrder_ = 0;
  std::bitset<kWindowSize> lost_;
  // The number of the packet's first transmission: an ack, whichever copy it answers, shows
  // that something sent no earlier arrived.
  std::array<std::uint32_t, kWindowSize> firstOrder_{};
  // Packets acknowledged, and packets the acks showed lost, recently.
  std::uint32_t ackedCount_ = 0;
  std::uint32_t lostCount_ = 0;
  // When the earliest packet overtaken within the allowance is due to count as lost.
  std::int64_t overtakenDueMs_ = kNeverDue;
  // Last sent as a hole the acks showed, not by its resend delay or a probe.
  std::bitset<kWindowSize> holeResent_;
  // Sent once so far (a copy sent with it aside): its ack times the round trip.
  std::bitset<kWindowSize> sentOnce_;
  // The number of the first copy of the packet's latest transmission.
  std::array<std::uint32_t, kWindowSize> groupOrder_{};
  // The round trip the acks show, smoothed; -1 before the first.
  int ackRttMs_ = -1;
  // Resend backoff: the doublings now in force, whether an ack freed a slot since the last
  // timed-out resend, and when the backoff last grew.
  int backoffShift_ = 0;
  bool ackedSinceResend_ = true;
  std::int64_t backoffAtMs_ = 0;
  // No later than the oldest send time of the packets in flight (kNeverDue with none): while
  // no resend can be due, an update sends only the packets new to the window.
  std::int64_t oldestSentMs_ = kNeverDue;
  std::uint16_t localSequence_ = 0;
  std::uint16_t localWindowStart_ = 0;

  // Receiver.
  std::array<PacketPtr, kWindowSize> held_{};
  std::bitset<kWindowSize> earlyReceived_;
  std::array<std::uint8_t, kWindowSize / 8> ackBits_{};
  std::uint16_t remoteSequence_ = 0;
  std::uint16_t remoteWindowStart_ = 0;
  bool mustSendAck_ = false;
};

}  // namespace platform::transport
