#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/transport/channel/RoundTrip.h"
#include "platform/transport/wire/Dialect.h"
#include "platform/transport/wire/PacketBuffer.h"

namespace platform::transport {

// What a channel needs from its peer during one call: where packets go, where received
// packets are delivered, the buffer pool, and the peer's round trip, which acks feed.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Hands a finished packet to the peer's merge buffer.
  virtual void SendPacket(std::span<const std::uint8_t> packet) = 0;
  // A received Channeled or ReliableMerged packet (header included) due for delivery.
  virtual void DeliverPacket(std::span<const std::uint8_t> packet) = 0;
  // Whether a received reliable packet (header included), new to the window, may be taken:
  // one refused is neither marked nor acknowledged, so its sender sends it again.
  virtual bool AdmitPacket(std::span<const std::uint8_t> /*packet*/) { return true; }
  // Bytes of queued messages that left the peer's budget (sent for good or acknowledged).
  virtual void ReleaseQueued(std::size_t bytes) = 0;
  // Bytes the peer's budget counts on top of what it did: a packet that moved into the send
  // window may hold more there than it did waiting. Never refused: the message was accepted.
  virtual void HoldQueued(std::size_t bytes) = 0;
  virtual void CountResend() = 0;
};

struct ChannelIo {
  ChannelSink& sink;
  PacketPool& pool;
  Dialect dialect;
  std::uint8_t connectionNumber;
  std::int64_t nowMs;
  RoundTrip& roundTrip;
};

}  // namespace platform::transport
