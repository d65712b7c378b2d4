#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "platform/transport/channel/ChannelIo.h"
#include "platform/transport/channel/CompactPacketQueue.h"
#include "platform/transport/channel/LossRecovery.h"
#include "platform/transport/channel/PacketSlots.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketBuffer.h"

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
  void Enqueue(PacketPtr packet, PacketPool& pool) {
    ++pushed_;
    outgoing_.Push(std::move(packet), pool);
  }
  // The same, a small packet's buffer freed.
  void Enqueue(PacketPtr packet);
  // The same for the packet of `header` and `payload` (at most the MTU in all), written
  // straight into the queue without a pooled buffer in between.
  void Enqueue(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
               PacketPool& pool) {
    ++pushed_;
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
  // Packets (whole messages and fragments) queued on the channel since it began, and how many
  // of the first of them the remote side has acknowledged without a gap: once Delivered()
  // reaches what Queued() was just after a message was queued, the remote side has it and
  // everything queued before it.
  std::uint64_t Queued() const { return pushed_; }
  std::uint64_t Delivered() const { return delivered_; }
  // When Update() next has something to do: now for an ack, a waiting packet with window
  // room or a packet the acks showed lost, the earliest resend otherwise, kNeverDue with
  // nothing to send.
  std::int64_t NextDueMs(std::int64_t nowMs, const RoundTrip& roundTrip) const;
  // Packets waiting for window room (an ack that frees some makes the channel due).
  bool HasWaiting() const { return !outgoing_.Empty(); }
  // Packets in flight that later acknowledgements showed lost: the next update resends them
  // without waiting for the resend delay.
  bool HasLost() const { return recovery_.HasLost(); }
  // The loss policy that decides what goes again and when.
  const LossRecovery& Recovery() const { return recovery_; }
  // Every window slot holds a packet in flight: a new packet can only wait for an ack.
  bool WindowFull() const;
  static constexpr std::int64_t kNeverDue = LossRecovery::kNeverDue;
  // Packets of ours wait for a slot or for their ack.
  bool AwaitsAcks() const { return !outgoing_.Empty() || localWindowStart_ != localSequence_; }
  // The packets in flight count as never sent, so the next update sends them at once: what an
  // unproven peer's budget held back goes as soon as its proof arrives.
  void SendInFlightNow() { recovery_.SendAllNow(); }
  // Returns every buffer to the pool.
  void Clear(PacketPool& pool);

 private:
  void FillWindow(ChannelIo& io);
  LossRecovery::Window SendWindow() const { return {localWindowStart_, localSequence_}; }
  // Packs the queue's front and the messages after it that fit into one ReliableMerged packet,
  // read where they are queued; takes them off the queue and adds the bytes they held there to
  // `left`.
  PacketPtr PackMerged(ChannelIo& io, std::size_t& left);

  const std::uint8_t channelId_;
  const bool ordered_;

  // Sender. Waiting packets are held at their own size, and so are small ones in flight: a
  // burst of small messages to many slow peers costs their bytes, not a datagram buffer each.
  // Larger packets in flight keep their pooled buffer. A slot with neither is free.
  // What a slot counts against the peer's budget follows from its packet's size
  // (InFlightBytes).
  std::span<const std::uint8_t> InFlight(std::size_t slot) const;
  bool SlotUsed(std::size_t slot) const {
    return pending_.Has(slot) || !pendingSmall_[slot].empty();
  }
  CompactPacketQueue outgoing_;
  PacketSlots pending_;
  std::array<std::vector<std::uint8_t>, kWindowSize> pendingSmall_{};
  LossRecovery recovery_;
  std::uint16_t localSequence_ = 0;
  std::uint16_t localWindowStart_ = 0;
  // Queued packets each sequence in the window carries (a merged packet carries several).
  std::array<std::uint16_t, kWindowSize> slotPackets_{};
  std::uint64_t pushed_ = 0;
  std::uint64_t delivered_ = 0;

  // Receiver.
  // Ordered only: packets received ahead of their turn.
  PacketSlots held_;
  std::bitset<kWindowSize> earlyReceived_;
  std::array<std::uint8_t, kWindowSize / 8> ackBits_{};
  std::uint16_t remoteSequence_ = 0;
  std::uint16_t remoteWindowStart_ = 0;
  bool mustSendAck_ = false;
};

}  // namespace platform::transport
