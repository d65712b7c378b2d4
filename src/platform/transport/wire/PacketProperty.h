#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/transport/wire/Dialect.h"

namespace platform::transport {

// Packet kinds independent of their wire number; each dialect maps them to its own byte.
enum class PacketProperty : std::uint8_t {
  Unreliable,
  Channeled,
  ReliableMerged,  // 2.x only
  Ack,
  Ping,
  Pong,
  ConnectRequest,
  ConnectAccept,
  Disconnect,
  UnconnectedMessage,
  MtuCheck,
  MtuOk,
  Broadcast,
  Merged,
  ShutdownOk,
  PeerNotFound,
  InvalidProtocol,
  NatMessage,
  Empty,
  Count,
};

// The header byte's fields.
inline constexpr std::uint8_t kPropertyMask = 0x1F;
inline constexpr std::uint8_t kConnectionNumberShift = 5;
inline constexpr std::uint8_t kConnectionNumberMask = 0x60;
inline constexpr std::uint8_t kFragmentedBit = 0x80;

// Kind of a wire number in the dialect, or none for a number the dialect does not define.
// This is the only way from a received byte to a kind.
std::optional<PacketProperty> DecodeProperty(Dialect dialect, std::uint8_t headerByte);
// Wire number of a kind; throws std::logic_error for a kind the dialect lacks.
std::uint8_t EncodeProperty(Dialect dialect, PacketProperty property);
// Smallest valid packet of the kind (its fixed header).
std::size_t HeaderSize(PacketProperty property);
std::string_view PropertyName(PacketProperty property);

inline std::uint8_t ConnectionNumberOf(std::uint8_t headerByte) {
  return static_cast<std::uint8_t>((headerByte & kConnectionNumberMask) >> kConnectionNumberShift);
}
inline bool IsFragmented(std::uint8_t headerByte) { return (headerByte & kFragmentedBit) != 0; }

// Header byte for a kind on a connection.
std::uint8_t MakeHeader(Dialect dialect, PacketProperty property, std::uint8_t connectionNumber = 0,
                        bool fragmented = false);

}  // namespace platform::transport
