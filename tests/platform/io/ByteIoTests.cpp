/*
 * Pins the binary wire layout by comparing what ByteWriter produces with literal byte lists, then
 * feeds the same bytes to ByteReader, which takes values in the order they were written. Malformed
 * input has to end in a ReadError, while Guid text that cannot be parsed yields an empty result
 * instead of an exception.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/io/Guid.h"

using namespace platform::io;

TEST(ByteWriter, WritesLittleEndianPrimitivesAndGrowsByDoubling) {
  ByteWriter w;
  EXPECT_EQ(w.Capacity(), 64u);
  w.WriteU16(0x1234);
  w.WriteI32(-2);
  w.WriteBool(true);
  w.WriteF32(1.0f);
  const std::vector<std::uint8_t> expected = {0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0x01,
                                              0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(std::vector<std::uint8_t>(w.Data().begin(), w.Data().end()), expected);
  // Eleven bytes are in the buffer already (2 + 4 + 1 + 4), so 60 more make 71. That passes 64 and
  // needs exactly one doubling, to 128.
  for (int i = 0; i < 60; ++i) w.WriteU8(0);
  EXPECT_EQ(w.Capacity(), 128u);
}

TEST(ByteWriter, BackPatchesACountWrittenEarlier) {
  ByteWriter w;
  w.WriteU16(0);
  w.WriteU32(7);
  // The arguments are offset, then value. The placeholder is overwritten in place, so the 7 behind
  // it must still read back.
  w.PatchU16(0, 1);
  ByteReader r(w.Data());
  EXPECT_EQ(r.ReadU16(), 1);
  EXPECT_EQ(r.ReadU32(), 7u);
  w.SetLength(2);
  EXPECT_EQ(w.Length(), 2u);
}

TEST(ByteStrings, RoundTripWithCountPlusOneAndZeroForEmpty) {
  ByteWriter w;
  w.WriteString("");
  w.WriteString("hé");
  // The little-endian prefix is the UTF-8 byte count plus one: "hé" takes three bytes, hence 4.
  const std::vector<std::uint8_t> expected = {0x00, 0x00, 0x04, 0x00, 'h', 0xC3, 0xA9};
  EXPECT_EQ(std::vector<std::uint8_t>(w.Data().begin(), w.Data().end()), expected);
  ByteReader r(w.Data());
  EXPECT_EQ(r.ReadString(), "");
  EXPECT_EQ(r.ReadString(), "hé");
  EXPECT_TRUE(r.AtEnd());
}

TEST(ByteReader, RefusesShortAndMalformedInput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int op;  // 0 u32, 1 string, 2 guid
  };
  // Prefix 5 announces four bytes but one follows. Prefix 3 is satisfied by C3 28, yet 28 cannot
  // continue a UTF-8 sequence.
  const Case cases[] = {
      {"short integer", {1, 2, 3}, 0},
      {"string count past end", {0x05, 0x00, 'a'}, 1},
      {"string not UTF-8", {0x03, 0x00, 0xC3, 0x28}, 1},
      {"string with surrogate", {0x04, 0x00, 0xED, 0xA0, 0x80}, 1},
      {"guid wrong length prefix", {0x0F, 0x00}, 2},
      {"guid short body", {0x10, 0x00, 1, 2, 3}, 2},
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes);
    EXPECT_THROW(
        {
          if (c.op == 0) r.ReadU32();
          if (c.op == 1) r.ReadString();
          if (c.op == 2) r.ReadGuid();
        },
        ReadError)
        << c.name;
  }
}

TEST(Guid, ParsesEveryTextFormAndWritesMixedEndian) {
  const auto expected = Guid::TryParse("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(expected);
  for (const char* text : {"00112233445566778899AABBCCDDEEFF", " 00112233-4455-6677-8899-AABBCCDDEEFF ",
                           "{00112233-4455-6677-8899-aabbccddeeff}", "(00112233-4455-6677-8899-aabbccddeeff)",
                           "{0x00112233,0x4455,0x6677,{0x88,0x99,0xaa,0xbb,0xcc,0xdd,0xee,0xff}}"}) {
    EXPECT_EQ(Guid::TryParse(text), expected) << text;
  }
  for (const char* bad : {"", "0011", "00112233-4455-6677-8899-aabbccddeefg", "{00112233-4455-6677-8899-aabbccddeeff"}) {
    EXPECT_FALSE(Guid::TryParse(bad)) << bad;
  }
  EXPECT_EQ(expected->ToStringN(), "00112233445566778899aabbccddeeff");
  ByteWriter w;
  w.WriteGuid(*expected);
  // After the length prefix 16, the first three groups are byte-swapped (00112233 becomes 33 22 11
  // 00), while the last eight bytes keep their text order.
  const std::vector<std::uint8_t> wire = {0x10, 0x00, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::vector<std::uint8_t>(w.Data().begin(), w.Data().end()), wire);
  ByteReader r(w.Data());
  EXPECT_EQ(r.ReadGuid(), *expected);
  EXPECT_NE(Guid::NewGuid(), Guid::NewGuid());
}
