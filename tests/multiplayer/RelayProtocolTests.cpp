/*
 * Pins the relay wire format byte by byte. Hand-written byte vectors are compared with what the
 * writers produce and are also fed to the readers, so a layout change fails here even when writer
 * and reader still agree with each other. Numbers of more than one byte travel low byte first. For
 * messages that begin with a code byte, the writer emits that byte but the reader expects it to be
 * consumed already, so the tests skip or read one byte first. Input that is too short, or that
 * claims more than it holds, has to surface as ReadError.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/DisconnectedReason.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/Vector3.h"

namespace multiplayer {
namespace {

using platform::io::ByteReader;
using platform::io::ByteWriter;
using platform::io::ReadError;
using Bytes = std::vector<std::uint8_t>;

// The GUID 00112233-4455-6677-8899-aabbccddeeff in its wire layout, length first.
const Bytes kTicketWire{0x10, 0x00, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77,
                        0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The same GUID as kTicketWire, given as 32 digits without hyphens. On the wire its first group
// and the two after it are byte-swapped, while the last eight bytes keep their text order:
// 00112233 becomes 33 22 11 00, but 8899 stays 88 99.
const ConnectionTicket kTicket = ConnectionTicket::Parse("00112233445566778899aabbccddeeff");

// Joins the parts in argument order, so a golden message can be spelled as one braced group per
// wire field and a changed field touches one group.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Copies the bytes out, so the result stays valid when the test resets the writer and uses it
// again.
Bytes Written(const ByteWriter& w) { return Bytes(w.Data().begin(), w.Data().end()); }

// The one-byte code space is split into adjoining ranges: client RPCs at 0 to 149, server RPCs at
// 150 to 245, built-in ECS events at 246 to 250 and relay control at 251 to 255. Moving one code
// across a border changes how the predicates below classify it.
TEST(RelayMessageCodeTest, CodeSpace) {
  EXPECT_EQ(ToByte(RelayMessageCode::HandshakeConnected), 255);
  EXPECT_EQ(ToByte(RelayMessageCode::RequestAreaEvent), 254);
  EXPECT_EQ(ToByte(RelayMessageCode::AreaEvent), 253);
  EXPECT_EQ(ToByte(RelayMessageCode::OtherPlayerConnectionEvent), 252);
  EXPECT_EQ(ToByte(RelayMessageCode::OtherPlayerAreaEvent), 251);
  EXPECT_EQ(ToByte(RelayMessageCode::EcsDelta), 250);
  EXPECT_EQ(ToByte(RelayMessageCode::EcsSnapshot), 249);
  EXPECT_EQ(ToByte(RelayMessageCode::EcsCreateEntity), 248);
  EXPECT_EQ(ToByte(RelayMessageCode::EcsDeleteEntity), 247);
  EXPECT_EQ(ToByte(RelayMessageCode::EcsChangeOwnership), 246);
  struct Case {
    int code;
    bool client, server, custom, builtIn, control;
  };
  // Holds the first and last code of each range, where an off-by-one in a predicate would show.
  // Each code belongs to exactly one of client, server, builtIn and control; custom is the union
  // of client and server, so 149 and 150 both have it and 246 does not.
  const Case cases[] = {
      {0, true, false, true, false, false},    {149, true, false, true, false, false},
      {150, false, true, true, false, false},  {245, false, true, true, false, false},
      {246, false, false, false, true, false}, {250, false, false, false, true, false},
      {251, false, false, false, false, true}, {255, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    const auto code = static_cast<RelayMessageCode>(c.code);
    EXPECT_EQ(IsClientRpcEvent(code), c.client) << c.code;
    EXPECT_EQ(IsServerRpcEvent(code), c.server) << c.code;
    EXPECT_EQ(IsAnyCustomEvent(code), c.custom) << c.code;
    EXPECT_EQ(IsBuiltInEvent(code), c.builtIn) << c.code;
    EXPECT_EQ(IsRelayControlEvent(code), c.control) << c.code;
  }
}

TEST(DisconnectedReasonTest, Values) {
  EXPECT_EQ(static_cast<int>(DisconnectedReason::Unknown), 0);
  EXPECT_EQ(static_cast<int>(DisconnectedReason::IncompatibleVersion), 3);
  EXPECT_EQ(static_cast<int>(DisconnectedReason::Kicked), 7);
  EXPECT_EQ(static_cast<int>(DisconnectedReason::Banned), 8);
  EXPECT_EQ(DisconnectedReasonName(DisconnectedReason::ExpiredTicket), "ExpiredTicket");
  // A number without a name gives the text Undefined instead of throwing, so a reason received as
  // a raw number can still be printed.
  EXPECT_EQ(DisconnectedReasonName(static_cast<DisconnectedReason>(9)), "Undefined");
}

TEST(RelayConnectionOptionsTest, ReadsTheGoldenLayoutAndIgnoresTrailingBytes) {
  // Ticket of 18 bytes, mode 1 for AtLeast, then PlayerId 5 as 05 00. The last two bytes are
  // foreign data behind the options, which Read has to leave in place.
  const Bytes data = Concat({kTicketWire, {0x01, 0x05, 0x00}, {0xAB, 0xCD}});
  ByteReader r(data.data(), data.size());
  const auto options = RelayConnectionOptions::Read(r);
  EXPECT_EQ(options.ticket, kTicket);
  EXPECT_EQ(options.assignmentMode, PlayerIdAssignmentMode::AtLeast);
  EXPECT_EQ(options.playerId, PlayerId(5));
  EXPECT_EQ(r.Position(), RelayConnectionOptions::kWireSize);

  ByteWriter w;
  options.Write(w);
  // The written form ends before the foreign bytes: 2 for the length, 16 for the GUID, 1 for the
  // mode and 2 for the PlayerId make 21.
  EXPECT_EQ(Written(w), Bytes(data.begin(), data.begin() + 21));
}

TEST(RelayConnectionOptionsTest, UnreadableData) {
  // Builds a length prefix, that many filler bytes and a well-formed tail of mode 0 and PlayerId
  // 1. With 15 or 17 the prefix agrees with the bytes that follow and is still refused, because a
  // ticket has to be exactly 16 bytes long.
  auto withLength = [](std::uint16_t length, std::size_t guidBytes) {
    Bytes d{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
    d.insert(d.end(), guidBytes, 0x11);
    d.insert(d.end(), {0x00, 0x01, 0x00});
    return d;
  };
  const Bytes cases[] = {
      withLength(0, 0),
      withLength(15, 15),
      withLength(17, 17),
      Concat({kTicketWire, {0x02}}),        // ends after the mode byte
      Concat({kTicketWire, {0x02, 0x01}}),  // ends inside the PlayerId
      Bytes(kTicketWire.begin(), kTicketWire.begin() + 10),
      {},
  };
  for (const Bytes& data : cases) {
    ByteReader r(data.data(), data.size());
    // A wrong ticket length and a premature end give the same exception type, so a caller needs
    // one handler for both. The empty vector is covered too, where the reader gets size 0.
    EXPECT_THROW(RelayConnectionOptions::Read(r), ReadError) << data.size();
  }
}

TEST(CustomRelayEventHeaderTest, ReadsEachTargetKind) {
  // Kind 2 (GlobalOthers), sender 3, payload 0xEE.
  const Bytes global{0x05, 0x03, 0x00, 0x02, 0xEE};
  ByteReader r1(global.data(), global.size());
  // GetCustomRelayEventHeader takes the code as an argument and starts at the sender, so the code
  // byte has to be consumed before the call. Without this read, 0x05 would become the low byte of
  // the sender.
  ASSERT_EQ(r1.ReadU8(), 5);
  const auto h1 = GetCustomRelayEventHeader(r1, RelayMessageCode{5});
  EXPECT_EQ(h1.eventCode, RelayMessageCode{5});
  EXPECT_EQ(h1.sender, PlayerId(3));
  EXPECT_EQ(h1.target, RelayEventTarget::GlobalOthers);
  EXPECT_TRUE(h1.targetPlayerIds.Empty());
  // One code byte, two for the sender and one for the kind; the reader is left on the payload byte
  // 0xEE.
  EXPECT_EQ(r1.Position(), 4u);

  // Kind 5 with players 1 and 0x0102.
  const Bytes listed{0x07, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 0x00, 0x02, 0x01, 0x99};
  ByteReader r2(listed.data(), listed.size());
  r2.Skip(1);
  const auto h2 = GetCustomRelayEventHeader(r2, RelayMessageCode{7});
  ASSERT_EQ(h2.targetPlayerIds.Count(), 2u);
  EXPECT_EQ(h2.targetPlayerIds[0], PlayerId(1));
  EXPECT_EQ(h2.targetPlayerIds[1], PlayerId(0x0102));
  EXPECT_TRUE(h2.targetPlayerIds.Contains(PlayerId(0x0102)));
  // 2 is both the list's count and the low byte of 0x0102, so a lookup that compared raw bytes
  // instead of whole ids would wrongly find it.
  EXPECT_FALSE(h2.targetPlayerIds.Contains(PlayerId(2)));
  EXPECT_EQ(r2.Remaining(), 1u);

  // Kind 5 with count 0.
  const Bytes none{0x07, 0x01, 0x00, 0x05, 0x00, 0x00};
  ByteReader r3(none.data(), none.size());
  r3.Skip(1);
  EXPECT_TRUE(GetCustomRelayEventHeader(r3, RelayMessageCode{7}).targetPlayerIds.Empty());
  // A count of zero still occupies its two bytes, and they have to be consumed, or a payload
  // behind them would start too early.
  EXPECT_TRUE(r3.AtEnd());

  // Kind 4: the reader stands before the entity's NetworkId.
  const Bytes owner{0x09, 0x02, 0x00, 0x04, 0x02, 0x00, 0x2A, 0x00, 0x00, 0x00};
  ByteReader r4(owner.data(), owner.size());
  r4.Skip(1);
  EXPECT_EQ(GetCustomRelayEventHeader(r4, RelayMessageCode{9}).target,
            RelayEventTarget::EntityOwner);
  // The header of kind 4 ends right after the kind byte. What follows is the creator 02 00 and the
  // sequence 2A 00 00 00, which is 42.
  EXPECT_EQ(NetworkId::Read(r4), NetworkId(PlayerId(2), 42));

  // An unknown kind reads as such and lists nobody.
  const Bytes unknown{0x09, 0x02, 0x00, 0x06, 0x05, 0x00};
  ByteReader r5(unknown.data(), unknown.size());
  r5.Skip(1);
  const auto h5 = GetCustomRelayEventHeader(r5, RelayMessageCode{9});
  // The bytes 05 00 behind kind 6 are not taken for a list count. If they were, five ids would be
  // missing and the call above would throw.
  EXPECT_FALSE(IsKnownRelayEventTarget(h5.target));
  EXPECT_TRUE(h5.targetPlayerIds.Empty());
}

// These bodies start at the sender, as if the code byte had been read already.
TEST(CustomRelayEventHeaderTest, ShortHeadersFail) {
  const Bytes cases[] = {
      {0x01},                                      // ends in the sender
      {0x01, 0x00},                                // no target kind
      {0x01, 0x00, 0x05},                          // kind 5 without count
      {0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 0x00},  // count 2, one id
      {0x01, 0x00, 0x05, 0xFF, 0xFF},              // huge count, nothing behind it
  };
  for (const Bytes& body : cases) {
    ByteReader r(body.data(), body.size());
    // The count 0xFFFF asks for 65535 ids, or 131070 bytes, with none present. It has to end as a
    // ReadError like the plain cuts above it.
    EXPECT_THROW(GetCustomRelayEventHeader(r, RelayMessageCode{1}), ReadError) << body.size();
  }
}

TEST(CustomRelayEventHeaderTest, WriterMatchesLayout) {
  ByteWriter w;
  const PlayerId targets[] = {PlayerId(1), PlayerId(0x0102)};
  PutCustomRelayEventHeader(w, RelayMessageCode{7}, PlayerId(1), RelayEventTarget::TargetPlayers,
                            targets);
  // The extra parentheses around Bytes are needed because the preprocessor would otherwise split
  // the macro arguments at the commas inside the braces.
  EXPECT_EQ(Written(w), (Bytes{0x07, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 0x00, 0x02, 0x01}));
  w.Reset();
  // Targets are passed here on purpose although GlobalAll has no list. The writer drops them and
  // emits no count, so the header stays at four bytes; a stray count would be read as payload.
  PutCustomRelayEventHeader(w, RelayMessageCode{0}, PlayerId(9), RelayEventTarget::GlobalAll,
                            targets);
  EXPECT_EQ(Written(w), (Bytes{0x00, 0x09, 0x00, 0x03}));
}

TEST(ServerRpcEventHeaderTest, OnlyServerRpcCodes) {
  ByteWriter w;
  // The marker byte makes a partial write visible: a refused call has to leave the writer exactly
  // as it was.
  w.WriteU8(0x42);
  // 149 and 246 lie just outside the server range, and 0 and 255 are the ends of the byte.
  for (int code : {149, 246, 0, 255}) {
    try {
      PutServerRpcEventHeader(w, static_cast<RelayMessageCode>(code));
      ADD_FAILURE() << code << " accepted";
    } catch (const std::out_of_range& e) {
      // Substring checks leave room for other text in the message, but the parameter name and the
      // allowed range have to be in it.
      EXPECT_NE(std::string(e.what()).find("eventCode"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find(
                    "Event code must be between MinServerRpcEvent and MaxServerRpcEvent"),
                std::string::npos);
    }
    EXPECT_EQ(Written(w), Bytes{0x42});
  }
  // Both limits are inclusive, and this header consists of the code byte alone. The calls append,
  // so the marker stays in front.
  PutServerRpcEventHeader(w, RelayMessageCode{150});
  PutServerRpcEventHeader(w, RelayMessageCode{245});
  EXPECT_EQ(Written(w), (Bytes{0x42, 150, 245}));
}

TEST(Vector3Test, ReadsXYZ) {
  // 1.0f, -2.0f, 0.5f
  const Bytes data{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F};
  ByteReader r(data.data(), data.size());
  Vector3 v;
  Deserialize(v, r);
  EXPECT_EQ(v, (Vector3{1.0f, -2.0f, 0.5f}));
  ByteWriter w;
  v.Write(w);
  EXPECT_EQ(Written(w), data);

  // Eleven of twelve bytes: x and y are complete and z lacks its last byte.
  ByteReader shortReader(data.data(), 11);
  Vector3 kept{7, 7, 7};
  EXPECT_THROW(Deserialize(kept, shortReader), ReadError);
  // The target keeps its old value even though two floats were readable, so Deserialize must not
  // assign any component before all three have been read.
  EXPECT_EQ(kept, (Vector3{7, 7, 7}));
}

TEST(HandshakeTest, GoldenBytes) {
  // Handshake for PlayerId 2, next sequence 1, no other players: 29 bytes.
  const Bytes alone = Concat({{0xFF}, kTicketWire, {0x02, 0x00}, {0x01, 0, 0, 0}, {0, 0, 0, 0}});
  // Code 1, ticket 18, PlayerId 2, next sequence 4 and player count 4 add up to 29. The count is
  // written even when it is zero.
  ASSERT_EQ(alone.size(), HandshakeMessage::kFixedSize);
  ByteWriter w;
  // The list of connected players includes the receiver itself, and WriteHandshake filters it out,
  // so a player who is alone gets a count of 0.
  const PlayerId onlyMe[] = {PlayerId(2)};
  WriteHandshake(w, kTicket, PlayerId(2), 1, onlyMe);
  EXPECT_EQ(Written(w), alone);
  // First 4 GUID bytes: the first 8 hex digits reversed.
  EXPECT_EQ(alone[3], 0x33);
  // Index 0 is the message code and 1 and 2 are the ticket length, so the GUID occupies indexes 3
  // to 18.
  EXPECT_EQ(alone[6], 0x00);

  // PlayerId 2 with 1, 2, 5 connected: the others in order, 2 left out.
  const Bytes withOthers = Concat({{0xFF},
                                   kTicketWire,
                                   {0x02, 0x00},
                                   {0x07, 0, 0, 0},
                                   {0x02, 0, 0, 0},
                                   {0x01, 0x00, 0x05, 0x00}});
  w.Reset();
  const PlayerId connected[] = {PlayerId(1), PlayerId(2), PlayerId(5)};
  // The count has to be taken after the receiver is left out: three connected players give 2.
  // Writing 3 would make the reader look for an id that is not there.
  WriteHandshake(w, kTicket, PlayerId(2), 7, connected);
  EXPECT_EQ(Written(w), withOthers);

  ByteReader r(withOthers.data(), withOthers.size());
  ASSERT_EQ(r.ReadU8(), 255);
  const auto m = HandshakeMessage::Read(r);
  EXPECT_EQ(m.ticket, kTicket);
  EXPECT_EQ(m.playerId, PlayerId(2));
  EXPECT_EQ(m.nextEntitySequence, 7);
  EXPECT_EQ(m.otherPlayers, (std::vector<PlayerId>{PlayerId(1), PlayerId(5)}));
  EXPECT_TRUE(r.AtEnd());
}

TEST(HandshakeTest, TicketRoundTripsIntoConnectionData) {
  const auto ticket = ConnectionTicket(platform::io::Guid::NewGuid());
  ByteWriter w;
  // An empty list of connected players is accepted as well, although it does not contain the
  // receiver.
  WriteHandshake(w, ticket, PlayerId(1), 1, {});
  ByteReader r(w.Data());
  r.Skip(1);
  const auto received = HandshakeMessage::Read(r);
  ByteWriter data;
  // The ticket a client receives in the handshake goes back unchanged in its connection options. A
  // random GUID is used here, so a byte-order mismatch between the two messages shows up without a
  // golden vector.
  RelayConnectionOptions{received.ticket, PlayerIdAssignmentMode::Exact, PlayerId(1)}.Write(data);
  ByteReader dr(data.Data());
  EXPECT_EQ(RelayConnectionOptions::Read(dr).ticket, ticket);
}

TEST(HandshakeTest, MalformedCountsFail) {
  // Everything up to the player count is valid, so the first four cases fail because of the count
  // or the list behind it.
  const Bytes prefix = Concat({kTicketWire, {0x02, 0x00}, {0x01, 0, 0, 0}});
  const Bytes cases[] = {
      Concat({prefix, {0xFF, 0xFF, 0xFF, 0xFF}}),             // count -1
      Concat({prefix, {0x00, 0x00, 0x00, 0x40}}),             // 2^30 players, none present
      Concat({prefix, {0x02, 0, 0, 0}, {0x01, 0x00, 0x05}}),  // ends inside the list
      Concat({prefix, {0x00, 0, 0}}),                         // ends inside the count
      Bytes(kTicketWire.begin(), kTicketWire.end() - 1),
  };
  for (const Bytes& body : cases) {
    ByteReader r(body.data(), body.size());
    // The count is a signed 32-bit number taken from the message. Reserving memory for 2^30 ids
    // before comparing the count with the remaining bytes could fail with an allocation error,
    // which this check would not accept.
    EXPECT_THROW(HandshakeMessage::Read(r), ReadError) << body.size();
  }
}

// Both notices share one shape of four bytes: code, PlayerId low byte, PlayerId high byte and a
// flag of 1 or 0. They differ in the code, 252 for connections and 251 for areas.
TEST(NoticeMessagesTest, GoldenBytes) {
  ByteWriter w;
  OtherPlayerConnectionMessage{PlayerId(0x0304), true}.Write(w);
  OtherPlayerConnectionMessage{PlayerId(3), false}.Write(w);
  OtherPlayerAreaMessage{PlayerId(4), true}.Write(w);
  OtherPlayerAreaMessage{PlayerId(4), false}.Write(w);
  const Bytes expected{252, 0x04, 0x03, 1, 252, 0x03, 0x00, 0,
                       251, 0x04, 0x00, 1, 251, 0x04, 0x00, 0};
  ASSERT_EQ(Written(w), expected);

  ByteReader r(expected.data(), expected.size());
  r.Skip(1);
  EXPECT_EQ(OtherPlayerConnectionMessage::Read(r),
            (OtherPlayerConnectionMessage{PlayerId(0x0304), true}));
  // Read takes exactly three bytes, so the cursor now stands on the next message's code byte. One
  // byte more or less would shift all the messages that follow.
  r.Skip(1);
  EXPECT_EQ(OtherPlayerConnectionMessage::Read(r),
            (OtherPlayerConnectionMessage{PlayerId(3), false}));
  r.Skip(1);
  EXPECT_EQ(OtherPlayerAreaMessage::Read(r), (OtherPlayerAreaMessage{PlayerId(4), true}));
  r.Skip(1);
  EXPECT_EQ(OtherPlayerAreaMessage::Read(r), (OtherPlayerAreaMessage{PlayerId(4), false}));

  // The PlayerId is complete and the flag is missing; it must not default to false.
  const Bytes cut{0x04, 0x00};
  ByteReader rc(cut.data(), cut.size());
  EXPECT_THROW(OtherPlayerConnectionMessage::Read(rc), ReadError);
}

TEST(AreaMessageTest, GoldenBytes) {
  ByteWriter w;
  const PlayerId alone[] = {PlayerId(3)};
  WriteAreaJoin(w, PlayerId(3), AreaId(7), alone);
  EXPECT_EQ(Written(w), (Bytes{253, 0x03, 0x00, 1, 0x07, 0x00, 0x00, 0x00}));
  // Code 1, PlayerId 2, flag 1, AreaId 2 and member count 2 make 8. Unlike the handshake, the
  // count here has 16 bits.
  EXPECT_EQ(w.Length(), AreaMessage::kJoinFixedSize);

  w.Reset();
  // The order is deliberately unsorted. The joining player 3 is left out and the others keep their
  // given order, 1 then 2.
  const PlayerId members[] = {PlayerId(1), PlayerId(3), PlayerId(2)};
  WriteAreaJoin(w, PlayerId(3), AreaId(0x0107), members);
  const Bytes join{253, 0x03, 0x00, 1, 0x07, 0x01, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00};
  EXPECT_EQ(Written(w), join);

  ByteReader r(join.data(), join.size());
  r.Skip(1);
  const auto m = AreaMessage::Read(r);
  EXPECT_TRUE(m.joined);
  EXPECT_EQ(m.areaId, AreaId(0x0107));
  EXPECT_EQ(m.otherMembers, (std::vector<PlayerId>{PlayerId(1), PlayerId(2)}));

  w.Reset();
  // A leave stops after the flag and names no area, so a reader must look at the flag before it
  // reads on.
  WriteAreaLeave(w, PlayerId(3));
  const Bytes leave{253, 0x03, 0x00, 0};
  EXPECT_EQ(Written(w), leave);
  ByteReader rl(leave.data(), leave.size());
  rl.Skip(1);
  const auto l = AreaMessage::Read(rl);
  EXPECT_FALSE(l.joined);
  EXPECT_TRUE(rl.AtEnd());

  // Count 3 with a single id behind it. The body starts at the PlayerId, so no byte is skipped.
  const Bytes longCount{0x03, 0x00, 1, 0x07, 0x00, 0x03, 0x00, 0x01, 0x00};
  ByteReader bad(longCount.data(), longCount.size());
  EXPECT_THROW(AreaMessage::Read(bad), ReadError);
}

TEST(RequestAreaMessageTest, JoinLeaveAndOtherFlags) {
  struct Case {
    Bytes body;  // after the code byte
    bool join;
    AreaId area;
    // Where the reader must stand afterwards: 2 for the PlayerId and 1 for the flag, plus 2 for
    // the AreaId when joining.
    std::size_t consumed;
  };
  const Case cases[] = {
      {{0x02, 0x00, 1, 0x07, 0x00}, true, AreaId(7), 5},
      {{0x02, 0x00, 0}, false, AreaId::Invalid, 3},
      {{0x02, 0x00, 2, 0x07, 0x00}, false, AreaId::Invalid, 3},  // flag 2 is a leave
      {{0x02, 0x00, 0xFF}, false, AreaId::Invalid, 3},
  };
  for (const Case& c : cases) {
    ByteReader r(c.body.data(), c.body.size());
    const auto m = RequestAreaMessage::Read(r);
    EXPECT_EQ(m.playerId, PlayerId(2));
    EXPECT_EQ(m.join, c.join);
    EXPECT_EQ(m.areaId, c.area);
    // For flag 2 the two area bytes stay unread, so this body of five bytes ends at position 3.
    // Only the value 1 opens the area field.
    EXPECT_EQ(r.Position(), c.consumed);
  }
  const Bytes shortJoin{0x02, 0x00, 1, 0x07};
  ByteReader r(shortJoin.data(), shortJoin.size());
  EXPECT_THROW(RequestAreaMessage::Read(r), ReadError);

  ByteWriter w;
  RequestAreaMessage{PlayerId(2), true, AreaId(7)}.Write(w);
  // AreaId 9 does not reach the wire, because a leave is written without an area: six bytes for
  // the join, four for this one.
  RequestAreaMessage{PlayerId(2), false, AreaId(9)}.Write(w);
  EXPECT_EQ(Written(w), (Bytes{254, 0x02, 0x00, 1, 0x07, 0x00, 254, 0x02, 0x00, 0}));
}

}  // namespace
}  // namespace multiplayer
