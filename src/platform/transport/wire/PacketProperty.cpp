/*
 * Translates between packet kinds and the header byte each dialect puts on the wire. One table per
 * dialect serves both directions: decoding indexes it with the masked number and encoding searches
 * it for the kind, so the two cannot disagree. MakeHeader builds on the encoder and adds the
 * connection number and the fragment bit. All tables are compile-time constants, so calls share no
 * mutable state and need no order.
 */
#include "platform/transport/wire/PacketProperty.h"

#include <array>
#include <stdexcept>

#include "platform/transport/wire/Limits.h"

namespace platform::transport {

namespace {

using P = PacketProperty;
constexpr std::size_t kKinds = static_cast<std::size_t>(P::Count);

// The sizes are braced constants, so one that does not fit the 8-bit field fails to compile.
struct KindInfo {
  std::string_view name;
  std::uint8_t headerSize;
};

// Indexed by the enum's value, so rows must stay in the order of PacketProperty. A row left out
// compiles: later rows shift and the last one is zero-filled, with an empty name and size 0.
constexpr std::array<KindInfo, kKinds> kInfo{{
    {"Unreliable", kUnreliableHeaderSize},
    {"Channeled", kChanneledHeaderSize},
    {"ReliableMerged", kChanneledHeaderSize},
    {"Ack", kChanneledHeaderSize},
    {"Ping", kPingSize},
    {"Pong", kPongSize},
    {"ConnectRequest", kConnectRequestHeaderSize},
    {"ConnectAccept", kConnectAcceptSize},
    {"Disconnect", kDisconnectHeaderSize},
    {"UnconnectedMessage", 1},
    {"MtuCheck", 1},
    {"MtuOk", 1},
    {"Broadcast", 1},
    {"Merged", 1},
    {"ShutdownOk", 1},
    {"PeerNotFound", 1},
    {"InvalidProtocol", 1},
    {"NatMessage", 1},
    {"Empty", 1},
}};

// Wire number -> kind, per dialect. The array length is the first invalid number.
constexpr std::array<P, 18> kV1{P::Unreliable,
                                P::Channeled,
                                P::Ack,
                                P::Ping,
                                P::Pong,
                                P::ConnectRequest,
                                P::ConnectAccept,
                                P::Disconnect,
                                P::UnconnectedMessage,
                                P::MtuCheck,
                                P::MtuOk,
                                P::Broadcast,
                                P::Merged,
                                P::ShutdownOk,
                                P::PeerNotFound,
                                P::InvalidProtocol,
                                P::NatMessage,
                                P::Empty};
// ReliableMerged takes number 2 here and moves each later kind up by one: Ack is 2 in V1 but 3
// here.
constexpr std::array<P, 19> kV2{
    P::Unreliable,   P::Channeled,       P::ReliableMerged, P::Ack,        P::Ping,
    P::Pong,         P::ConnectRequest,  P::ConnectAccept,  P::Disconnect, P::UnconnectedMessage,
    P::MtuCheck,     P::MtuOk,           P::Broadcast,      P::Merged,     P::ShutdownOk,
    P::PeerNotFound, P::InvalidProtocol, P::NatMessage,     P::Empty};

template <std::size_t N>
std::optional<std::uint8_t> Find(const std::array<P, N>& table, P property) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == property) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PacketProperty> DecodeProperty(Dialect dialect, std::uint8_t headerByte) {
  // The mask drops the connection number and fragment bit: 0xE3 gives 3, which is Ping in V1 and
  // Ack in V2. It can still yield up to 31, so both tables need their bounds check.
  const std::uint8_t number = headerByte & kPropertyMask;
  if (dialect == Dialect::V1) {
    if (number >= kV1.size()) return std::nullopt;
    return kV1[number];
  }
  if (number >= kV2.size()) return std::nullopt;
  return kV2[number];
}

std::uint8_t EncodeProperty(Dialect dialect, PacketProperty property) {
  auto number = dialect == Dialect::V1 ? Find(kV1, property) : Find(kV2, property);
  // Reached for ReliableMerged in V1, and for Count in both dialects.
  if (!number) throw std::logic_error("packet kind not defined in this dialect");
  return *number;
}

std::size_t HeaderSize(PacketProperty property) {
  const auto index = static_cast<std::size_t>(property);
  if (index >= kKinds) throw std::logic_error("packet kind out of range");
  return kInfo[index].headerSize;
}

std::string_view PropertyName(PacketProperty property) {
  const auto index = static_cast<std::size_t>(property);
  // Answers with a placeholder where HeaderSize throws for the same value.
  if (index >= kKinds) return "Invalid";
  return kInfo[index].name;
}

std::uint8_t MakeHeader(Dialect dialect, PacketProperty property, std::uint8_t connectionNumber,
                        bool fragmented) {
  // The mask after the shift keeps a connection number above 3 out of the fragment bit: 4 shifts
  // to 0x80 and is masked to 0. A fragmented V2 Channeled packet on connection 2 gets 0x01 | 0x40
  // | 0x80 = 0xC1.
  return static_cast<std::uint8_t>(
      EncodeProperty(dialect, property) |
      ((connectionNumber << kConnectionNumberShift) & kConnectionNumberMask) |
      (fragmented ? kFragmentedBit : 0));
}

}  // namespace platform::transport
