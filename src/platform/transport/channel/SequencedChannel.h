#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "platform/transport/channel/ChannelIo.h"
#include "platform/transport/wire/PacketBuffer.h"

namespace platform::transport {

// Sequenced (newest wins, no acks) or ReliableSequenced (the last packet of each flush is
// resent until acknowledged) on one channel id.
class SequencedChannel {
 public:
  SequencedChannel(std::uint8_t channelId, bool reliable);

  std::uint8_t ChannelId() const { return channelId_; }
  void Enqueue(PacketPtr packet) { outgoing_.Push(std::move(packet)); }
  void Update(ChannelIo& io);
  bool ProcessAck(std::span<const std::uint8_t> ack, ChannelIo& io);
  // Whether a packet of this sequence would be accepted (newer than every one before).
  bool IsNewer(std::uint16_t sequence) const;
  // True when the packet is newer than every one accepted before and must be delivered.
  bool ProcessData(std::uint16_t sequence, ChannelIo& io);
  bool HasPendingWork() const { return mustSendAck_ || !outgoing_.Empty() || lastReliable_; }
  // When Update() next has something to do, or kNeverDue.
  std::int64_t NextDueMs(std::int64_t nowMs, const RoundTrip& roundTrip) const {
    if (mustSendAck_ || !outgoing_.Empty()) return nowMs;
    return lastReliable_ ? lastSentMs_ + roundTrip.ResendDelayMs() : kNeverDue;
  }
  static constexpr std::int64_t kNeverDue = std::numeric_limits<std::int64_t>::max();
  void Clear(PacketPool& pool);

 private:
  const std::uint8_t channelId_;
  const bool reliable_;
  PacketQueue outgoing_;
  std::uint16_t localSequence_ = 0;
  PacketPtr lastReliable_;
  std::uint16_t lastReliableSequence_ = 0;
  std::int64_t lastSentMs_ = 0;
  std::uint16_t remoteSequence_ = 0;
  bool mustSendAck_ = false;
};

}  // namespace platform::transport
