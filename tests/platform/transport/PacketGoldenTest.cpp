/*
 * Holds the packet writers and parsers to fixed bytes in the V1 and V2 dialects. Writers fill a
 * local buffer and return or imply a size, and the written part is compared with a hex text;
 * parsers read the same kind of text and their fields are compared one by one. Several texts serve
 * both directions, so a change to a layout shows up in the writer and the parser alike. Refusals
 * are checked next to the good packets, mostly by cutting or altering one field.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "Vectors.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"

namespace platform::transport {
namespace {

using transport_test::Hex;
using transport_test::kT;
using Bytes = std::vector<std::uint8_t>;

// Copies just the first `size` bytes, so what an earlier write left further on in a reused buffer
// does not count. `size` must not exceed the buffer.
Bytes Written(std::span<const std::uint8_t> buffer, std::size_t size) {
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
}

// V2 puts ReliableMerged at 2, which moves everything from Ack on up by one: Ack is 2 in V1 and 3
// in V2, Empty 17 and 18.
TEST(PacketPropertyTable, EveryWireNumberMapsBothWays) {
  struct Case {
    PacketProperty property;
    int v1;
    int v2;
  };
  const Case cases[] = {
      {PacketProperty::Unreliable, 0, 0},
      {PacketProperty::Channeled, 1, 1},
      {PacketProperty::ReliableMerged, -1, 2},
      {PacketProperty::Ack, 2, 3},
      {PacketProperty::Ping, 3, 4},
      {PacketProperty::Pong, 4, 5},
      {PacketProperty::ConnectRequest, 5, 6},
      {PacketProperty::ConnectAccept, 6, 7},
      {PacketProperty::Disconnect, 7, 8},
      {PacketProperty::UnconnectedMessage, 8, 9},
      {PacketProperty::MtuCheck, 9, 10},
      {PacketProperty::MtuOk, 10, 11},
      {PacketProperty::Broadcast, 11, 12},
      {PacketProperty::Merged, 12, 13},
      {PacketProperty::ShutdownOk, 13, 14},
      {PacketProperty::PeerNotFound, 14, 15},
      {PacketProperty::InvalidProtocol, 15, 16},
      {PacketProperty::NatMessage, 16, 17},
      {PacketProperty::Empty, 17, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(PropertyName(c.property)));
    // -1 marks a property that V1 has no number for. Encoding it there must throw rather than
    // yield a byte that the peer would read as something else.
    if (c.v1 >= 0) {
      EXPECT_EQ(EncodeProperty(Dialect::V1, c.property), c.v1);
      EXPECT_EQ(DecodeProperty(Dialect::V1, static_cast<std::uint8_t>(c.v1)), c.property);
    } else {
      EXPECT_THROW(EncodeProperty(Dialect::V1, c.property), std::logic_error);
    }
    EXPECT_EQ(EncodeProperty(Dialect::V2, c.property), c.v2);
    // The property takes the low five bits of the first byte. Setting the three above it, the
    // connection number (0x60) and the fragment flag (0x80), must not change the answer: Ack
    // arrives as 0xe3 and still decodes as 3.
    EXPECT_EQ(DecodeProperty(Dialect::V2, static_cast<std::uint8_t>(c.v2 | 0x60 | 0x80)),
              c.property);
  }
  // The first invalid number of each dialect, and everything above, is refused.
  for (int n = 18; n < 32; ++n)
    EXPECT_FALSE(DecodeProperty(Dialect::V1, static_cast<std::uint8_t>(n)));
  // Five bits end at 31. A larger n would spill into the bits the decoder ignores and could look
  // like a valid number.
  for (int n = 19; n < 32; ++n)
    EXPECT_FALSE(DecodeProperty(Dialect::V2, static_cast<std::uint8_t>(n)));
}

TEST(PacketGolden, ConnectRequestParsesBothFamiliesAndDialects) {
  // The parser is given no dialect, so it has to take both first bytes, 05 of V1 and 06 of V2. 25
  // is 05 with connection number 1. The address sizes are those of an IPv4 (16) and an IPv6 (28)
  // socket address.
  for (const auto& [text, addressSize] :
       {std::pair{transport_test::kRequestV1, 16u}, std::pair{transport_test::kRequestV6V1, 28u},
        std::pair{transport_test::WithFirstByte(transport_test::kRequestV1, "25"), 16u},
        std::pair{transport_test::WithFirstByte(transport_test::kRequestV1, "06"), 16u}}) {
    const Bytes packet = Hex(text);
    ConnectRequestPacket r;
    ASSERT_EQ(ParseConnectRequest(packet, r), ConnectRequestStatus::Ok);
    EXPECT_EQ(r.protocolId, 13);
    EXPECT_EQ(r.connectTime, kT);
    EXPECT_EQ(r.localPeerId, 0);
    EXPECT_EQ(r.address.size(), addressSize);
    EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), Hex(transport_test::kConnectData));
  }
  ConnectRequestPacket r;
  EXPECT_EQ(
      ParseConnectRequest(Hex(transport_test::WithFirstByte(transport_test::kRequestV1, "25")), r),
      ConnectRequestStatus::Ok);
  // 0x25 is 0x20 | 5: the connection number sits in bits 5 and 6, so 1 adds 0x20.
  EXPECT_EQ(r.connectionNumber, 1);
}

TEST(PacketGolden, ConnectRequestRefusals) {
  Bytes packet = Hex(transport_test::kRequestV1);
  ConnectRequestPacket r;
  // 17 bytes stop just before the address size, which is the byte at index 17.
  EXPECT_EQ(ParseConnectRequest({packet.data(), 17}, r), ConnectRequestStatus::TooShort);
  Bytes wrongProtocol = packet;
  // Low byte of the protocol number, which is little-endian; 13 becomes 12.
  wrongProtocol[1] = 12;
  EXPECT_EQ(ParseConnectRequest(wrongProtocol, r), ConnectRequestStatus::WrongProtocol);
  Bytes badAddress = packet;
  // 20 is neither 16 nor 28, the two sizes accepted above.
  badAddress[17] = 20;
  EXPECT_EQ(ParseConnectRequest(badAddress, r), ConnectRequestStatus::BadAddressSize);
  // Address size 28 claimed, but the datagram ends before the address does.
  Bytes shortAddress(packet.begin(), packet.begin() + 30);
  // 28 is an allowed size, so the length has to be what fails: the address starts at byte 18 and
  // would end at 46, past the 30 bytes kept.
  shortAddress[17] = 28;
  EXPECT_EQ(ParseConnectRequest(shortAddress, r), ConnectRequestStatus::TooShort);
}

// Writes the same request texts that the parser test reads. Between the dialects the first byte
// alone differs: V2 with connection number 1 gives 6 | 0x20 = 0x26.
TEST(PacketGolden, ConnectRequestWriterMatchesReference) {
  const Bytes data = Hex(transport_test::kConnectData);
  std::array<std::uint8_t, kMtu> out{};
  auto size = WriteConnectRequest(Dialect::V1, out, 0, kT, 0, Endpoint::Loopback4(9050), data);
  EXPECT_EQ(Written(out, size), Hex(transport_test::kRequestV1));
  size = WriteConnectRequest(Dialect::V1, out, 0, kT, 0, Endpoint::Loopback6(9050), data);
  EXPECT_EQ(Written(out, size), Hex(transport_test::kRequestV6V1));
  size = WriteConnectRequest(Dialect::V2, out, 1, kT, 0, Endpoint::Loopback4(9050), data);
  EXPECT_EQ(Written(out, size),
            Hex(transport_test::WithFirstByte(transport_test::kRequestV1, "26")));
}

// Layout: first byte, eight bytes of connect time, connection number, a flag of 0 or 1, and a
// four-byte peer id, 15 bytes in all with the numbers little-endian.
TEST(PacketGolden, ConnectAcceptBothDialects) {
  std::array<std::uint8_t, kConnectAcceptSize> out{};
  WriteConnectAccept(Dialect::V1, PacketProperty::ConnectAccept, out, {kT, 0, false, 3});
  EXPECT_EQ(Written(out, 15), Hex("06 f2 ef d8 8d 7e 29 dd 08 00 00 03 00 00 00"));
  // Here the connection number travels in byte 9, and the first byte stays 06 instead of becoming
  // 26.
  WriteConnectAccept(Dialect::V1, PacketProperty::ConnectAccept, out, {kT, 1, false, 0});
  EXPECT_EQ(Written(out, 15), Hex("06 f2 ef d8 8d 7e 29 dd 08 01 00 00 00 00 00"));
  WriteConnectAccept(Dialect::V2, PacketProperty::ConnectAccept, out, {kT, 0, false, 3});
  EXPECT_EQ(Written(out, 15), Hex("07 f2 ef d8 8d 7e 29 dd 08 00 00 03 00 00 00"));

  const auto accept = ParseConnectAccept(Hex("06 f2 ef d8 8d 7e 29 dd 08 01 00 00 00 00 00"));
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->connectTime, kT);
  EXPECT_EQ(accept->connectionNumber, 1);
  EXPECT_EQ(accept->peerId, 0);
  // Size other than 15, number >= 4, flag > 1 and a negative id are refused.
  EXPECT_FALSE(ParseConnectAccept(Hex("06 f2 ef d8 8d 7e 29 dd 08 00 00 03 00 00")));
  // The number has two bits in other packets' first byte, so 3 is the highest and 4 the first
  // refused.
  EXPECT_FALSE(ParseConnectAccept(Hex("06 f2 ef d8 8d 7e 29 dd 08 04 00 03 00 00 00")));
  EXPECT_FALSE(ParseConnectAccept(Hex("06 f2 ef d8 8d 7e 29 dd 08 00 02 03 00 00 00")));
  // Four ff bytes read as a signed id of -1.
  EXPECT_FALSE(ParseConnectAccept(Hex("06 f2 ef d8 8d 7e 29 dd 08 00 00 ff ff ff ff")));
}

// The data has no length field: it is whatever follows the first byte and the eight bytes of time.
// Nine bytes are therefore a whole packet with empty data, and eight are refused.
TEST(PacketGolden, DisconnectRejectKickBothDialects) {
  struct Case {
    Dialect dialect;
    Bytes data;
    std::string expected;
  };
  const Case cases[] = {
      {Dialect::V1, {4}, "07 f2 ef d8 8d 7e 29 dd 08 04"},
      {Dialect::V1, {7}, "07 f2 ef d8 8d 7e 29 dd 08 07"},
      {Dialect::V1, {}, "07 f2 ef d8 8d 7e 29 dd 08"},
      {Dialect::V2, {4}, "08 f2 ef d8 8d 7e 29 dd 08 04"},
      {Dialect::V2, {7}, "08 f2 ef d8 8d 7e 29 dd 08 07"},
      {Dialect::V2, {}, "08 f2 ef d8 8d 7e 29 dd 08"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, kMtu> out{};
    const auto size = WriteDisconnect(c.dialect, out, 0, kT, c.data);
    EXPECT_EQ(Written(out, size), Hex(c.expected));
    const Bytes wire = Hex(c.expected);
    const auto parsed = ParseDisconnect(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->connectTime, kT);
    EXPECT_EQ(Bytes(parsed->data.begin(), parsed->data.end()), c.data);
  }
  EXPECT_FALSE(ParseDisconnect(Hex("07 f2 ef d8 8d 7e 29 dd")));
  // Data that would make the packet reach the MTU is dropped, as the clients' library does.
  std::array<std::uint8_t, kMtu> out{};
  // One byte over the limit. The data is left out whole, not cut to fit, so the size returned is
  // that of the header alone.
  const Bytes tooLong(kMaxDisconnectDataSize + 1, 1);
  EXPECT_EQ(WriteDisconnect(Dialect::V1, out, 0, kT, tooLong), kDisconnectHeaderSize);
}

TEST(PacketGolden, SmallPacketsBothDialects) {
  struct Case {
    PacketProperty property;
    std::uint8_t v1;
    std::uint8_t v2;
  };
  // With no connection number given, the first byte is the bare property number, so these values
  // match the table above.
  for (const auto& c : {Case{PacketProperty::ShutdownOk, 0x0d, 0x0e},
                        Case{PacketProperty::PeerNotFound, 0x0e, 0x0f},
                        Case{PacketProperty::InvalidProtocol, 0x0f, 0x10},
                        Case{PacketProperty::Merged, 0x0c, 0x0d}}) {
    EXPECT_EQ(MakeHeader(Dialect::V1, c.property), c.v1);
    EXPECT_EQ(MakeHeader(Dialect::V2, c.property), c.v2);
  }
}

// A ping is the first byte and a two-byte sequence; a pong adds eight bytes of ticks, 11 in all.
TEST(PacketGolden, PingPongBothDialects) {
  std::array<std::uint8_t, kPongSize> out{};
  EXPECT_EQ(Written(out, WritePing(Dialect::V1, out, 0, 2)), Hex("03 02 00"));
  EXPECT_EQ(Written(out, WritePing(Dialect::V2, out, 0, 2)), Hex("04 02 00"));
  EXPECT_EQ(Written(out, WritePong(Dialect::V1, out, 0, 2, kT)),
            Hex("04 02 00 f2 ef d8 8d 7e 29 dd 08"));
  EXPECT_EQ(Written(out, WritePong(Dialect::V2, out, 0, 2, kT)),
            Hex("05 02 00 f2 ef d8 8d 7e 29 dd 08"));
  EXPECT_EQ(ParsePing(Hex("03 02 00")), 2);
  const auto pong = ParsePong(Hex("04 02 00 f2 ef d8 8d 7e 29 dd 08"));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->sequence, 2);
  EXPECT_EQ(pong->ticks, kT);
  // Ten bytes: the last byte of the ticks is missing.
  EXPECT_FALSE(ParsePong(Hex("04 02 00 f2 ef d8 8d 7e 29 dd")));
}

TEST(PacketGolden, ChanneledAndAcks) {
  // First byte, sequence 1 in two little-endian bytes, channel 1, then the payload from byte 4 on.
  const Bytes sequencedWire = Hex("01 01 00 01 fc 02 00 01");
  const auto sequenced = ParseChanneled(sequencedWire);
  ASSERT_TRUE(sequenced);
  EXPECT_EQ(sequenced->sequence, 1);
  EXPECT_EQ(sequenced->channelId, 1);
  EXPECT_EQ(Bytes(sequenced->payload.begin(), sequenced->payload.end()), Hex("fc 02 00 01"));

  const Bytes handshakeWire = Hex(transport_test::kHandshakeV1);
  const auto handshake = ParseChanneled(handshakeWire);
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->sequence, 0);
  EXPECT_EQ(handshake->channelId, 2);
  EXPECT_EQ(handshake->payload.size(), 29u);

  // 0x81 is Channeled (1) with the fragment flag 0x80. The flag puts three more 16-bit fields
  // after the channel: id 1, part 1 and total 3. The payload then starts at byte 10 and is the
  // single byte aa.
  const Bytes fragmentWire = Hex("81 04 00 02 01 00 01 00 03 00 aa");
  const auto fragment = ParseChanneled(fragmentWire);
  ASSERT_TRUE(fragment);
  EXPECT_TRUE(fragment->fragmented);
  EXPECT_EQ(fragment->sequence, 4);
  EXPECT_EQ(fragment->fragmentId, 1);
  EXPECT_EQ(fragment->fragmentPart, 1);
  EXPECT_EQ(fragment->fragmentsTotal, 3);
  EXPECT_FALSE(ParseChanneled(Hex("81 04 00 02 01 00 01 00 03")));  // fragment header cut
  // 00 80 is 0x8000, one past 32767, the highest sequence that fits in 15 bits.
  EXPECT_FALSE(ParseChanneled(Hex("01 00 80 02")));                 // sequence 32768

  std::array<std::uint8_t, kReliableAckSize> out{};
  // Without bits an ack is four bytes: first byte, sequence and channel.
  EXPECT_EQ(Written(out, WriteAck(Dialect::V1, out, 0, 1, 3, {})), Hex("02 01 00 03"));
  EXPECT_EQ(Written(out, WriteAck(Dialect::V2, out, 0, 1, 3, {})), Hex("03 01 00 03"));
  // Sequence 70 goes out as 46 00. After the eight bytes of bits the writer adds one zero byte, so
  // the ack is 4 + 8 + 1 = 13 bytes long; a writer that stopped after the bits would fail here.
  const std::array<std::uint8_t, 8> bits{0xc4, 0x0f, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Written(out, WriteAck(Dialect::V1, out, 0, 70, 2, bits)),
            Hex("02 46 00 02 c4 0f 00 00 00 00 00 00 00"));
  EXPECT_EQ(Written(out, WriteAck(Dialect::V2, out, 0, 0, 2, std::array<std::uint8_t, 8>{1})),
            Hex("03 00 00 02 01 00 00 00 00 00 00 00 00"));
}

// Connection number 1 turns 01 into 21, and the last argument, the fragment flag, turns 01 into
// 81. The fragment fields fill bytes 4 to 9, after the four that the first writer fills.
TEST(PacketGolden, ChanneledHeaderWriterWithConnectionNumber) {
  std::array<std::uint8_t, 16> out{};
  WriteChanneledHeader(Dialect::V1, PacketProperty::Channeled, out, 1, 0, 2);
  EXPECT_EQ(Written(out, 4), Hex("21 00 00 02"));
  WriteChanneledHeader(Dialect::V1, PacketProperty::Channeled, out, 0, 3, 2, true);
  WriteFragmentHeader(out, 1, 0, 3);
  EXPECT_EQ(Written(out, 10), Hex("81 03 00 02 01 00 00 00 03 00"));
  // Written in V2, since V1 has no number for this property.
  WriteChanneledHeader(Dialect::V2, PacketProperty::ReliableMerged, out, 0, 1, 2);
  EXPECT_EQ(Written(out, 4), Hex("02 01 00 02"));
}

// The packet states its size twice, from byte 1 and in its last four bytes, here 0x048c = 1164,
// its own length. Clearing byte 1160 makes the second copy read 0x0400 = 1024, and the packet is
// refused.
TEST(PacketGolden, MtuCheck) {
  Bytes check(1164, 0);
  check[0] = 0x09;
  check[1] = 0x8c;
  check[2] = 0x04;
  check[1160] = 0x8c;
  check[1161] = 0x04;
  EXPECT_EQ(ParseMtuPacket(check), 1164u);
  check[1160] = 0;
  EXPECT_FALSE(ParseMtuPacket(check));
  // 600 zero bytes state a size of 0, not 600.
  EXPECT_FALSE(ParseMtuPacket(Bytes(600, 0)));
}

}  // namespace
}  // namespace platform::transport
