/*
 * Pins down the text, hash, order and byte forms of the id types, the parsing and layout of
 * ConnectionTicket, and the live view that ReadOnlyList gives. The wire tests compare written
 * bytes with a literal vector and then read that same literal back, so writer and reader are
 * checked against fixed bytes and not just against each other. Short or malformed input has to end
 * in an exception.
 */
#include <gtest/gtest.h>

#include <array>
#include <unordered_set>
#include <vector>

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "multiplayer/ReadOnlyList.h"

namespace multiplayer {
namespace {

using platform::io::ByteReader;
using platform::io::ByteWriter;
using platform::io::ReadError;

TEST(IdsTest, TextForms) {
  // Zero differs by type: player 0 and area 0 print a special name, while archetype 0 prints like
  // other numbers.
  EXPECT_EQ(PlayerId(0).ToString(), "PlayerId.Server");
  EXPECT_EQ(PlayerId::Server.ToString(), "PlayerId.Server");
  EXPECT_EQ(PlayerId(1).ToString(), "PlayerId[1]");
  EXPECT_EQ(AreaId(0).ToString(), "AreaId.Invalid");
  EXPECT_EQ(AreaId(65535).ToString(), "AreaId[65535]");
  EXPECT_EQ(ArchetypeId(0).ToString(), "ArchetypeId[0]");
  EXPECT_EQ(ArchetypeId(255).ToString(), "ArchetypeId[255]");
  EXPECT_EQ(NetworkedComponentId(14).ToString(), "14");
  EXPECT_EQ(NetworkId(PlayerId(0), 1).ToString(), "NetId[PlayerId.Server, 1]");
  EXPECT_EQ(NetworkId(PlayerId(3), 17).ToString(), "NetId[PlayerId[3], 17]");
  EXPECT_EQ(NetworkId(PlayerId(3), -5).ToString(), "NetId[PlayerId[3], -5]");
}

TEST(IdsTest, HashesAndEquality) {
  // The hash is the player times 397, xor the second number: (2, 3) gives 794 ^ 3 = 793.
  EXPECT_EQ(NetworkId(PlayerId(1), 0).Hash(), 397);
  EXPECT_EQ(NetworkId(PlayerId(0), 5).Hash(), 5);
  EXPECT_EQ(NetworkId(PlayerId(2), 3).Hash(), (2 * 397) ^ 3);
  EXPECT_EQ(NetworkId(PlayerId(1), -1).Hash(), 397 ^ -1);
  EXPECT_NE(NetworkId(PlayerId(1), 1), NetworkId(PlayerId(1), 2));
  EXPECT_NE(NetworkId(PlayerId(1), 1), NetworkId(PlayerId(2), 1));
  EXPECT_EQ(NetworkId(PlayerId(4), 9), NetworkId(PlayerId(4), 9));
  // The player is compared first, so (1, 100) sorts below (2, 0).
  EXPECT_LT(NetworkId(PlayerId(1), 100), NetworkId(PlayerId(2), 0));
  EXPECT_EQ(PlayerId(65535).Hash(), 65535);
  EXPECT_EQ(AreaId(7).Hash(), 7);
  EXPECT_EQ(ArchetypeId(200).Hash(), 200);

  std::unordered_set<NetworkId> set{NetworkId(PlayerId(1), 1), NetworkId(PlayerId(1), 1),
                                    NetworkId(PlayerId(1), 2)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(IdsTest, WireForms) {
  ByteWriter w;
  PlayerId(0x0102).Write(w);
  AreaId(0xFFFE).Write(w);
  ArchetypeId(7).Write(w);
  NetworkedComponentId(9).Write(w);
  NetworkId(PlayerId(3), -2).Write(w);
  // Values are little-endian: 0x0102 goes out as 02 01. Archetype and component ids take one byte
  // each. A NetworkId takes six: two for the player and four for the signed number, where -2
  // becomes FE FF FF FF.
  const std::vector<std::uint8_t> expected{0x02, 0x01, 0xFE, 0xFF, 0x07, 0x09,
                                           0x03, 0x00, 0xFE, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(std::vector<std::uint8_t>(w.Data().begin(), w.Data().end()), expected);

  ByteReader r(expected.data(), expected.size());
  EXPECT_EQ(PlayerId::Read(r), PlayerId(0x0102));
  EXPECT_EQ(AreaId::Read(r), AreaId(0xFFFE));
  EXPECT_EQ(ArchetypeId::Read(r), ArchetypeId(7));
  EXPECT_EQ(NetworkedComponentId::Read(r), NetworkedComponentId(9));
  EXPECT_EQ(NetworkId::Read(r), NetworkId(PlayerId(3), -2));
  EXPECT_TRUE(r.AtEnd());
}

TEST(IdsTest, ShortReadsFail) {
  // Five bytes are one short of a NetworkId, so its player part can be read but its second number
  // can't.
  const std::array<std::uint8_t, 5> five{1, 2, 3, 4, 5};
  ByteReader network(five.data(), five.size());
  EXPECT_THROW(NetworkId::Read(network), ReadError);
  ByteReader player(five.data(), 1);
  EXPECT_THROW(PlayerId::Read(player), ReadError);
  ByteReader empty;
  EXPECT_THROW(ArchetypeId::Read(empty), ReadError);
}

TEST(ConnectionTicketTest, ParseAcceptsStandardFormsAndRoundTrips) {
  const auto ticket = ConnectionTicket::Parse("00112233445566778899aabbccddeeff");
  EXPECT_EQ(ticket.ToString(), "00112233445566778899aabbccddeeff");
  const char* forms[] = {
      "00112233-4455-6677-8899-aabbccddeeff",
      "00112233445566778899AABBCCDDEEFF",
      "  {00112233-4455-6677-8899-AABBCCDDEEFF}\t",
      "(00112233-4455-6677-8899-aabbccddeeff)",
      "{0x00112233,0x4455,0x6677,{0x88,0x99,0xaa,0xbb,0xcc,0xdd,0xee,0xff}}",
  };
  for (const char* form : forms) {
    EXPECT_EQ(ConnectionTicket::Parse(form), ticket) << form;
  }
  EXPECT_EQ(ConnectionTicket::Parse(ticket.ToString()), ticket);
}

TEST(ConnectionTicketTest, ParseRejectsBadText) {
  EXPECT_THROW(ConnectionTicket::Parse(""), std::invalid_argument);
  // 31 hex digits, one too few; the next line has the right length but ends in a letter that isn't
  // hex.
  EXPECT_THROW(ConnectionTicket::Parse("00112233445566778899aabbccddeef"), std::invalid_argument);
  EXPECT_THROW(ConnectionTicket::Parse("00112233445566778899aabbccddeefg"), std::invalid_argument);
  try {
    ConnectionTicket::Parse(static_cast<const char*>(nullptr));
    FAIL() << "null input accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("input"), std::string::npos);
  }
}

TEST(ConnectionTicketTest, WireLayoutAndHash) {
  const auto ticket = ConnectionTicket::Parse("00112233-4455-6677-8899-aabbccddeeff");
  ByteWriter w;
  ticket.Write(w);
  // Two bytes hold 16, the count of bytes that follow. The first three groups of the text are
  // stored with their bytes reversed, the last eight bytes in text order.
  const std::vector<std::uint8_t> expected{0x10, 0x00, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77,
                                           0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  ASSERT_EQ(std::vector<std::uint8_t>(w.Data().begin(), w.Data().end()), expected);
  ByteReader r(expected.data(), expected.size());
  EXPECT_EQ(ConnectionTicket::Read(r), ticket);
  // Words of the wire layout: 0x00112233, 0x66774455, 0xbbaa9988, 0xffeeddcc.
  const std::uint32_t hash = 0x00112233u ^ 0x66774455u ^ 0xbbaa9988u ^ 0xffeeddccu;
  // The first two words fold to 0x66666666 and the last two to 0x44444444, so the hash is
  // 0x22222222.
  EXPECT_EQ(ticket.Hash(), static_cast<std::int32_t>(hash));
}

TEST(ReadOnlyListTest, SeesOwnerChanges) {
  std::vector<int> list{1, 2};
  const ReadOnlyList<int> view(list);
  // The view was made before this push and still shows the new element, so it refers to the vector
  // itself and not to a copy or to saved element pointers.
  list.push_back(3);
  EXPECT_EQ(view.Count(), 3u);
  EXPECT_EQ(view[2], 3);
  EXPECT_THROW((void)view[3], std::out_of_range);
  std::vector<int> seen(view.begin(), view.end());
  EXPECT_EQ(seen, list);
}

}  // namespace
}  // namespace multiplayer
