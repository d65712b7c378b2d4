/*
 * Reads and writes the fixed layouts of the transport's packets, in which byte 0 is the header and
 * the fields follow at set offsets. Parsers do not check the kind in byte 0, so the caller must
 * choose the parser by kind first. Variable parts come back as spans into the received packet,
 * which must outlive the parsed result. Writers check the room before touching the buffer, then
 * return the number of bytes used.
 */
#include "platform/transport/wire/Packets.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {

namespace {

constexpr std::size_t kIpv4AddressSize = 16;
constexpr std::size_t kIpv6AddressSize = 28;
// Socket address family numbers as the clients' runtime writes them.
constexpr std::uint16_t kFamilyInet = 2;
constexpr std::uint16_t kFamilyInet6 = 23;

void Require(std::span<std::uint8_t> out, std::size_t size) {
  if (out.size() < size) throw std::length_error("packet buffer too small");
}

// Sizing and writing both ask this, so the room that is checked matches the bytes written.
std::size_t AddressSize(const Endpoint& e) {
  return e.IsV6() ? kIpv6AddressSize : kIpv4AddressSize;
}

}  // namespace

ConnectRequestStatus ParseConnectRequest(std::span<const std::uint8_t> p,
                                         ConnectRequestPacket& out) {
  // Covers the fixed fields only, up to the address size in byte 17; the address itself is checked
  // once its length is known.
  if (p.size() < kConnectRequestHeaderSize) return ConnectRequestStatus::TooShort;
  out.connectionNumber = ConnectionNumberOf(p[0]);
  out.protocolId = wire::LoadI32(&p[1]);
  // On a mismatch only the connection number and protocol id have been filled in; the other fields
  // of `out` keep what the caller had there.
  if (out.protocolId != kProtocolId) return ConnectRequestStatus::WrongProtocol;
  out.connectTime = wire::LoadI64(&p[5]);
  out.localPeerId = wire::LoadI32(&p[13]);
  const std::size_t addressSize = p[17];
  // The length comes from the sender, so just the two known forms pass. The family number and
  // address bytes are handed on undecoded.
  if (addressSize != kIpv4AddressSize && addressSize != kIpv6AddressSize) {
    return ConnectRequestStatus::BadAddressSize;
  }
  if (p.size() < kConnectRequestHeaderSize + addressSize) return ConnectRequestStatus::TooShort;
  out.address = p.subspan(kConnectRequestHeaderSize, addressSize);
  // Everything after the address is connection data, and it may be empty.
  out.data = p.subspan(kConnectRequestHeaderSize + addressSize);
  return ConnectRequestStatus::Ok;
}

std::size_t ConnectRequestSize(const Endpoint& target, std::size_t dataSize) {
  return kConnectRequestHeaderSize + AddressSize(target) + dataSize;
}

std::size_t WriteConnectRequest(Dialect dialect, std::span<std::uint8_t> out,
                                std::uint8_t connectionNumber, std::int64_t connectTime,
                                std::int32_t localPeerId, const Endpoint& target,
                                std::span<const std::uint8_t> data) {
  const std::size_t size = ConnectRequestSize(target, data.size());
  Require(out, size);
  // Clears the bytes that no store below reaches, such as the last 8 of the IPv4 form, so a reused
  // buffer's old contents are not sent.
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size), 0);
  out[0] = MakeHeader(dialect, PacketProperty::ConnectRequest, connectionNumber);
  wire::StoreI32(&out[1], kProtocolId);
  wire::StoreI64(&out[5], connectTime);
  wire::StoreI32(&out[13], localPeerId);
  const std::size_t addressSize = AddressSize(target);
  out[17] = static_cast<std::uint8_t>(addressSize);
  std::uint8_t* a = &out[kConnectRequestHeaderSize];
  wire::StoreU16(a, target.IsV6() ? kFamilyInet6 : kFamilyInet);
  // Port 9050 (0x235A) goes out as 23 5A; StoreU16 would give 5A 23.
  a[2] = static_cast<std::uint8_t>(target.port >> 8);  // port is big-endian here
  a[3] = static_cast<std::uint8_t>(target.port);
  if (target.IsV6()) {
    // Bytes 4 to 7 stay zero from the fill. The address takes 8 to 23 and the scope id 24 to 27,
    // which completes the 28 bytes.
    std::memcpy(a + 8, target.address.data(), 16);
    wire::StoreU32(a + 24, target.scopeId);
  } else {
    std::memcpy(a + 4, target.address.data(), 4);
  }
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(a + addressSize, data.data(), data.size());
  return size;
}

std::optional<ConnectAcceptPacket> ParseConnectAccept(std::span<const std::uint8_t> p) {
  // The size must match exactly, unlike the other fixed layouts here that tolerate trailing bytes.
  if (p.size() != kConnectAcceptSize) return std::nullopt;
  ConnectAcceptPacket a;
  a.connectTime = wire::LoadI64(&p[1]);
  a.connectionNumber = p[9];
  // The flag byte must be 0 or 1; other values refuse the packet instead of counting as true.
  if (a.connectionNumber >= kConnectionNumberCount || p[10] > 1) return std::nullopt;
  a.networkChanged = p[10] == 1;
  a.peerId = wire::LoadI32(&p[11]);
  if (a.peerId < 0) return std::nullopt;
  return a;
}

std::size_t WriteConnectAccept(Dialect dialect, PacketProperty property,
                               std::span<std::uint8_t> out, const ConnectAcceptPacket& a) {
  Require(out, kConnectAcceptSize);
  // The connection number travels in byte 9, so the header's own bits for it stay 0.
  out[0] = MakeHeader(dialect, property);
  wire::StoreI64(&out[1], a.connectTime);
  out[9] = a.connectionNumber;
  out[10] = a.networkChanged ? 1 : 0;
  wire::StoreI32(&out[11], a.peerId);
  return kConnectAcceptSize;
}

std::optional<DisconnectPacket> ParseDisconnect(std::span<const std::uint8_t> p) {
  if (p.size() < kDisconnectHeaderSize) return std::nullopt;
  return DisconnectPacket{ConnectionNumberOf(p[0]), wire::LoadI64(&p[1]),
                          p.subspan(kDisconnectHeaderSize)};
}

std::size_t WriteDisconnect(Dialect dialect, std::span<std::uint8_t> out,
                            std::uint8_t connectionNumber, std::int64_t connectTime,
                            std::span<const std::uint8_t> data) {
  // Data over the limit is dropped whole, not cut short, and the disconnect is still written with
  // its header alone.
  if (data.size() > kMaxDisconnectDataSize) data = {};
  const std::size_t size = kDisconnectHeaderSize + data.size();
  Require(out, size);
  out[0] = MakeHeader(dialect, PacketProperty::Disconnect, connectionNumber);
  wire::StoreI64(&out[1], connectTime);
  if (!data.empty()) std::memcpy(&out[kDisconnectHeaderSize], data.data(), data.size());
  return size;
}

std::optional<std::uint16_t> ParsePing(std::span<const std::uint8_t> p) {
  if (p.size() < kPingSize) return std::nullopt;
  return wire::LoadU16(&p[1]);
}

std::size_t WritePing(Dialect dialect, std::span<std::uint8_t> out, std::uint8_t connectionNumber,
                      std::uint16_t sequence) {
  Require(out, kPingSize);
  out[0] = MakeHeader(dialect, PacketProperty::Ping, connectionNumber);
  wire::StoreU16(&out[1], sequence);
  return kPingSize;
}

std::optional<PongPacket> ParsePong(std::span<const std::uint8_t> p) {
  if (p.size() < kPongSize) return std::nullopt;
  return PongPacket{wire::LoadU16(&p[1]), wire::LoadI64(&p[3])};
}

std::size_t WritePong(Dialect dialect, std::span<std::uint8_t> out, std::uint8_t connectionNumber,
                      std::uint16_t sequence, std::int64_t ticks) {
  Require(out, kPongSize);
  out[0] = MakeHeader(dialect, PacketProperty::Pong, connectionNumber);
  wire::StoreU16(&out[1], sequence);
  wire::StoreI64(&out[3], ticks);
  return kPongSize;
}

std::optional<ChanneledPacket> ParseChanneled(std::span<const std::uint8_t> p) {
  if (p.size() < kChanneledHeaderSize) return std::nullopt;
  ChanneledPacket c;
  c.sequence = wire::LoadU16(&p[1]);
  // Sequences have 15 bits, so a value with the top bit set is refused here, before it can reach
  // the modular arithmetic of RelativeSequence.
  if (c.sequence >= kMaxSequence) return std::nullopt;
  c.channelId = p[3];
  c.fragmented = IsFragmented(p[0]);
  std::size_t offset = kChanneledHeaderSize;
  if (c.fragmented) {
    // The fragment flag comes from the packet, so its fields, bytes 4 to 9, need a size check of
    // their own.
    if (p.size() < kChanneledHeaderSize + kFragmentHeaderSize) return std::nullopt;
    c.fragmentId = wire::LoadU16(&p[4]);
    c.fragmentPart = wire::LoadU16(&p[6]);
    c.fragmentsTotal = wire::LoadU16(&p[8]);
    offset += kFragmentHeaderSize;
  }
  c.payload = p.subspan(offset);
  return c;
}

std::optional<AckPacket> ParseAck(std::span<const std::uint8_t> p) {
  if (p.size() < kSequencedAckSize) return std::nullopt;
  AckPacket a{wire::LoadU16(&p[1]), p[3], {}};
  // The window is exposed only at the exact full size: 13 bytes give bits from bytes 4 to 11,
  // while 12 bytes parse with `bits` empty, like a sequenced ack.
  if (p.size() == kReliableAckSize) a.bits = p.subspan(kSequencedAckSize, kWindowSize / 8);
  return a;
}

std::size_t WriteAck(Dialect dialect, std::span<std::uint8_t> out, std::uint8_t connectionNumber,
                     std::uint16_t sequence, std::uint8_t channelId,
                     std::span<const std::uint8_t> bits) {
  const std::size_t size = bits.empty() ? kSequencedAckSize : kReliableAckSize;
  Require(out, size);
  out[0] = MakeHeader(dialect, PacketProperty::Ack, connectionNumber);
  wire::StoreU16(&out[1], sequence);
  out[3] = channelId;
  if (!bits.empty()) {
    // Clears 13 - 4 = 9 bytes while at most 8 are copied, so a short bitfield is padded with zeros
    // and the last byte is 0.
    std::memset(&out[4], 0, kReliableAckSize - kSequencedAckSize);
    std::memcpy(&out[4], bits.data(), std::min<std::size_t>(bits.size(), kWindowSize / 8));
  }
  return size;
}

std::optional<std::size_t> ParseMtuPacket(std::span<const std::uint8_t> p) {
  // The lower bound also keeps both 4-byte loads, and the subtraction below, inside the packet.
  if (p.size() < kMinMtuCheckSize || p.size() > kMaxDatagramSize) return std::nullopt;
  const auto first = wire::LoadI32(&p[1]);
  const auto last = wire::LoadI32(&p[p.size() - 4]);
  // A 1000-byte packet must hold 1000 in bytes 1 to 4 and again in 996 to 999, so one cut short on
  // the way fails.
  if (first != last || first != static_cast<std::int32_t>(p.size())) return std::nullopt;
  return p.size();
}

}  // namespace platform::transport
