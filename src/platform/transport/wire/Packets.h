#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

#include "platform/transport/wire/Dialect.h"
#include "platform/transport/wire/Endpoint.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {

// Layouts of the protocol's packets. Parsers take the whole packet (header byte included),
// check every size before reading, and return none for a packet that is not valid. Writers
// write into `out`, which must hold the packet, and return its size.

struct ConnectRequestPacket {
  std::uint8_t connectionNumber = 0;
  std::int32_t protocolId = 0;
  std::int64_t connectTime = 0;
  std::int32_t localPeerId = 0;
  std::span<const std::uint8_t> address;
  std::span<const std::uint8_t> data;
};

enum class ConnectRequestStatus { Ok, TooShort, WrongProtocol, BadAddressSize };

ConnectRequestStatus ParseConnectRequest(std::span<const std::uint8_t> packet,
                                         ConnectRequestPacket& out);
// The target address is written in the 16-byte (family 2) or 28-byte (family 23) form.
std::size_t WriteConnectRequest(Dialect dialect, std::span<std::uint8_t> out,
                                std::uint8_t connectionNumber, std::int64_t connectTime,
                                std::int32_t localPeerId, const Endpoint& target,
                                std::span<const std::uint8_t> data);
std::size_t ConnectRequestSize(const Endpoint& target, std::size_t dataSize);

// ConnectAccept, and the network-changed probe that shares its layout.
struct ConnectAcceptPacket {
  std::int64_t connectTime = 0;
  std::uint8_t connectionNumber = 0;
  bool networkChanged = false;
  std::int32_t peerId = 0;
};

std::optional<ConnectAcceptPacket> ParseConnectAccept(std::span<const std::uint8_t> packet);
std::size_t WriteConnectAccept(Dialect dialect, PacketProperty property,
                               std::span<std::uint8_t> out, const ConnectAcceptPacket& accept);

struct DisconnectPacket {
  std::uint8_t connectionNumber = 0;
  std::int64_t connectTime = 0;
  std::span<const std::uint8_t> data;
};

std::optional<DisconnectPacket> ParseDisconnect(std::span<const std::uint8_t> packet);
std::size_t WriteDisconnect(Dialect dialect, std::span<std::uint8_t> out,
                            std::uint8_t connectionNumber, std::int64_t connectTime,
                            std::span<const std::uint8_t> data);

std::optional<std::uint16_t> ParsePing(std::span<const std::uint8_t> packet);
std::size_t WritePing(Dialect dialect, std::span<std::uint8_t> out, std::uint8_t connectionNumber,
                      std::uint16_t sequence);

struct PongPacket {
  std::uint16_t sequence = 0;
  std::int64_t ticks = 0;
};

std::optional<PongPacket> ParsePong(std::span<const std::uint8_t> packet);
std::size_t WritePong(Dialect dialect, std::span<std::uint8_t> out, std::uint8_t connectionNumber,
                      std::uint16_t sequence, std::int64_t ticks);

// Channeled and ReliableMerged share this header; the fragment fields only with bit 7 set.
struct ChanneledPacket {
  std::uint16_t sequence = 0;
  std::uint8_t channelId = 0;
  bool fragmented = false;
  std::uint16_t fragmentId = 0;
  std::uint16_t fragmentPart = 0;
  std::uint16_t fragmentsTotal = 0;
  std::span<const std::uint8_t> payload;
};

// Checks sizes and the sequence range only; channel ids and fragment counts are the
// receiver's to judge.
std::optional<ChanneledPacket> ParseChanneled(std::span<const std::uint8_t> packet);
// Written for every reliable packet sent and resent: kept in the header so the channels'
// send paths inline it across the library boundary.
inline std::size_t WriteChanneledHeader(Dialect dialect, PacketProperty property,
                                        std::span<std::uint8_t> out, std::uint8_t connectionNumber,
                                        std::uint16_t sequence, std::uint8_t channelId,
                                        bool fragmented = false) {
  if (out.size() < kChanneledHeaderSize) throw std::length_error("packet buffer too small");
  out[0] = MakeHeader(dialect, property, connectionNumber, fragmented);
  wire::StoreU16(&out[1], sequence);
  out[3] = channelId;
  return kChanneledHeaderSize;
}
inline std::size_t WriteFragmentHeader(std::span<std::uint8_t> out, std::uint16_t fragmentId,
                                       std::uint16_t part, std::uint16_t total) {
  if (out.size() < kChanneledHeaderSize + kFragmentHeaderSize) {
    throw std::length_error("packet buffer too small");
  }
  out[0] |= kFragmentedBit;
  wire::StoreU16(&out[4], fragmentId);
  wire::StoreU16(&out[6], part);
  wire::StoreU16(&out[8], total);
  return kChanneledHeaderSize + kFragmentHeaderSize;
}

struct AckPacket {
  std::uint16_t sequence = 0;
  std::uint8_t channelId = 0;
  // The 8-byte window bitfield of a reliable ack; empty for a ReliableSequenced ack.
  std::span<const std::uint8_t> bits;
};

std::optional<AckPacket> ParseAck(std::span<const std::uint8_t> packet);
// `bits` empty writes the 4-byte ReliableSequenced ack, else the 13-byte window ack.
std::size_t WriteAck(Dialect dialect, std::span<std::uint8_t> out, std::uint8_t connectionNumber,
                     std::uint16_t sequence, std::uint8_t channelId,
                     std::span<const std::uint8_t> bits);

// The size when the packet is a valid MtuCheck or MtuOk (both copies of N equal the size).
std::optional<std::size_t> ParseMtuPacket(std::span<const std::uint8_t> packet);

}  // namespace platform::transport
