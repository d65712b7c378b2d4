/*
 * Checks the self-describing value format of RelaySerializer from both directions. A value travels
 * as a 16-bit length, a one-byte type code and the payload; the length counts the code and the
 * payload but not itself, and null is a bare length of 0. Codes are handed out downwards from 255
 * in registration order, so two peers understand each other when they register the same types in
 * the same order. The fixture sets up the default types, and the tests go from exact bytes to bad
 * input, nesting and size limits and later registrations.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "multiplayer/DefaultRelaySerializerRegistration.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayMap.h"
#include "multiplayer/RelaySerializer.h"
#include "multiplayer/Vector3.h"

namespace multiplayer {
namespace {

using platform::io::ByteReader;
using platform::io::ByteWriter;
using platform::io::ReadError;
using Bytes = std::vector<std::uint8_t>;

enum class SmallEnum : std::uint8_t { A = 3 };
enum class WideEnum : std::int32_t { B = -2 };
// Its underlying uint32 is not among the default types, so this enum is refused until
// RegistrationRules adds that type.
enum class UnsignedEnum : std::uint32_t { C = 1 };

// GoogleTest builds a new fixture for each test, so a type registered in one test does not shift
// the codes seen by another. As a member declared before the serializer, defaults is also
// destroyed after it, which keeps the pointer passed at construction valid for the serializer's
// whole life.
class RelaySerializerTest : public ::testing::Test {
 protected:
  RelaySerializerTest() {
    IRelaySerializerRegistration* registrations[] = {&defaults};
    serializer = std::make_unique<RelaySerializer>(registrations);
  }

  Bytes Write(const RelayValue& v) {
    ByteWriter w;
    serializer->SerializeObject(w, v);
    return Bytes(w.Data().begin(), w.Data().end());
  }
  // Also requires that the value uses up all the bytes, so it suits well-formed input; tests of
  // refused input call DeserializeObject directly.
  RelayValue Read(const Bytes& bytes) {
    ByteReader r(bytes.data(), bytes.size());
    RelayValue v = serializer->DeserializeObject(r);
    EXPECT_TRUE(r.AtEnd());
    return v;
  }

  DefaultRelaySerializerRegistration defaults;
  std::unique_ptr<RelaySerializer> serializer;
};

// A code is 255 minus the type's position, so the fourteenth type gets 242. Inserting a type
// before bool would move bool from 245 to 244 and shift all the types after it, breaking peers
// that still use the old order.
TEST_F(RelaySerializerTest, BuiltInCodesInRegistrationOrder) {
  struct Case {
    std::type_index type;
    int code;
  };
  const Case cases[] = {
      {typeid(RelayMap), 255},
      {typeid(PlayerId), 254},
      {typeid(std::uint8_t), 253},
      {typeid(std::int16_t), 252},
      {typeid(std::uint16_t), 251},
      {typeid(std::int32_t), 250},
      {typeid(std::int64_t), 249},
      {typeid(float), 248},
      {typeid(double), 247},
      {typeid(std::string), 246},
      {typeid(bool), 245},
      {typeid(std::vector<std::uint8_t>), 244},
      {typeid(std::vector<std::int32_t>), 243},
      {typeid(Vector3), 242},
  };
  for (const Case& c : cases) EXPECT_EQ(serializer->CodeOf(c.type), c.code) << c.code;
  EXPECT_EQ(serializer->TypeCount(), 14u);
}

TEST_F(RelaySerializerTest, GoldenVectorsRoundTrip) {
  RelayMap oneEntry;
  oneEntry.Add(std::int32_t{1}, std::string("a"));
  struct Case {
    const char* name;
    RelayValue value;
    Bytes bytes;
  };
  // The outer length of the one-entry map is 16: code 1, entry count 2, key record 7 and value
  // record 6, where keys and values are complete records themselves. A string's own prefix is its
  // byte count plus one, so "a" has 02 00, while the empty string has 00 00.
  const Case cases[] = {
      {"null", RelayValue(), {0x00, 0x00}},
      {"int32 7", std::int32_t{7}, {0x05, 0x00, 0xFA, 0x07, 0x00, 0x00, 0x00}},
      {"bool true", true, {0x02, 0x00, 0xF5, 0x01}},
      {"empty map", RelayMap(), {0x03, 0x00, 0xFF, 0x00, 0x00}},
      {"map 1 -> a",
       oneEntry,
       {0x10, 0x00, 0xFF, 0x01, 0x00, 0x05, 0x00, 0xFA, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0xF6,
        0x02, 0x00, 0x61}},
      {"empty string", std::string(), {0x03, 0x00, 0xF6, 0x00, 0x00}},
      {"PlayerId 3", PlayerId(3), {0x03, 0x00, 0xFE, 0x03, 0x00}},
      {"byte array", Bytes{9, 8}, {0x05, 0x00, 0xF4, 0x02, 0x00, 0x09, 0x08}},
      {"int array",
       std::vector<std::int32_t>{-1},
       {0x07, 0x00, 0xF3, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"vector",
       Vector3{1.0f, 0.0f, -2.0f},
       {0x0D, 0x00, 0xF2, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0}},
      {"int64",
       std::int64_t{-2},
       {0x09, 0x00, 0xF9, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"double 1", 1.0, {0x09, 0x00, 0xF7, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Write(c.value), c.bytes);
    EXPECT_EQ(Read(c.bytes), c.value);
  }
  EXPECT_TRUE(Read({0x00, 0x00}).IsNull());
  // Null and the empty string have to stay distinct. The string keeps its code 0xF6 and comes back
  // as a string, not as null.
  const RelayValue empty = Read({0x03, 0x00, 0xF6, 0x00, 0x00});
  ASSERT_NE(empty.TryGet<std::string>(), nullptr);
  EXPECT_EQ(*empty.TryGet<std::string>(), "");
}

TEST_F(RelaySerializerTest, EnumerationsTravelAsTheirUnderlyingType) {
  EXPECT_EQ(Write(SmallEnum::A), (Bytes{0x02, 0x00, 0xFD, 0x03}));
  EXPECT_EQ(Write(WideEnum::B), (Bytes{0x05, 0x00, 0xFA, 0xFE, 0xFF, 0xFF, 0xFF}));
  const RelayValue back = Read({0x02, 0x00, 0xFD, 0x03});
  // The enum type is lost on the wire: the receiver gets a plain uint8 and has to convert it back
  // itself.
  EXPECT_EQ(back.Type(), std::type_index(typeid(std::uint8_t)));
  ByteWriter w;
  w.WriteU8(0x77);
  try {
    serializer->SerializeObject(w, UnsignedEnum::C);
    FAIL() << "unregistered underlying type accepted";
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    // The error has to name the enum the caller passed, since uint32 alone would not point to the
    // offending value.
    EXPECT_NE(message.find("UnsignedEnum"), std::string::npos) << message;
    EXPECT_NE(message.find(" is not registered"), std::string::npos);
  }
  EXPECT_EQ(w.Length(), 1u);
}

TEST_F(RelaySerializerTest, BoolIsTrueOnlyForOne) {
  // The reader compares the byte with 1 instead of testing for non-zero, so 2 comes back as false.
  EXPECT_EQ(Read({0x02, 0x00, 0xF5, 0x02}), RelayValue(false));
}

TEST_F(RelaySerializerTest, UnregisteredCodesAndShortInput) {
  // 241 is the next code to be handed out, just below the defaults. Code 0 is an ordinary
  // unregistered code here, because null is marked by the length and not by the code.
  for (int code : {241, 0, 100}) {
    const Bytes bytes{0x02, 0x00, static_cast<std::uint8_t>(code), 0x00};
    ByteReader r(bytes.data(), bytes.size());
    try {
      serializer->DeserializeObject(r);
      ADD_FAILURE() << code;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Type code " + std::to_string(code) + " is not registered");
    }
    // Two length bytes and the code are consumed and the value is not, so a caller cannot simply
    // continue with the next value.
    EXPECT_EQ(r.Position(), 3u);
  }
  const Bytes cases[] = {
      {0x05},
      {0x05, 0x00},
      {0x05, 0x00, 0xFA, 0x07, 0x00},              // int32 cut short
      {0x05, 0x00, 0xF4, 0x10, 0x00, 0x01},        // byte array longer than the message
      {0x05, 0x00, 0xF3, 0xFF, 0xFF, 0x01, 0x02},  // int array longer than the message
      {0x05, 0x00, 0xFF, 0xFF, 0xFF},              // map of 65535 entries, none present
      {0x05, 0x00, 0xF6, 0x03, 0x00, 0xC3, 0x28},  // invalid UTF-8
  };
  for (const Bytes& bytes : cases) {
    ByteReader r(bytes.data(), bytes.size());
    // Truncated or undecodable data gives ReadError, whereas an unknown code gives
    // invalid_argument. The claimed counts have to fail for lack of bytes: 0xFFFF int32 elements
    // would need 262140.
    EXPECT_THROW(serializer->DeserializeObject(r), ReadError) << bytes.size();
  }
}

TEST_F(RelaySerializerTest, MapKeysCompareByTypeAndValue) {
  // Duplicate int32 key 1 (the reader does not check the outer length).
  const Bytes duplicate{0x01, 0x00, 0xFF, 0x02, 0x00, 0x05, 0x00, 0xFA, 0x01, 0,    0,   0,
                        0x00, 0x00, 0x05, 0x00, 0xFA, 0x01, 0,    0,    0,    0x00, 0x00};
  ByteReader r1(duplicate.data(), duplicate.size());
  EXPECT_THROW(serializer->DeserializeObject(r1), std::invalid_argument);

  // Null key.
  const Bytes nullKey{0x01, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  ByteReader r2(nullKey.data(), nullKey.size());
  EXPECT_THROW(serializer->DeserializeObject(r2), std::invalid_argument);

  // int32 1 and int16 1 are different keys; two equal byte arrays are too.
  RelayMap map;
  // Overwriting is not supported: Add throws on a key that is already present, and the count below
  // stays at 5.
  map.Add(std::int32_t{1}, 1);
  map.Add(std::int16_t{1}, 2);
  map.Add(Bytes{1}, 3);
  map.Add(Bytes{1}, 4);
  map.Add(std::string("k"), 5);
  EXPECT_THROW(map.Add(std::string("k"), 6), std::invalid_argument);
  EXPECT_EQ(map.Count(), 5u);
  EXPECT_EQ(*map.Find(std::int16_t{1}), RelayValue(2));
  EXPECT_EQ(map.Find(Bytes{1}), nullptr);
  // Reading creates new byte arrays, and the lookup above shows that an equal array does not find
  // an array key. Map comparison therefore has to match such keys by content, or this check would
  // fail.
  const RelayValue back = Read(Write(map));
  EXPECT_EQ(back.Get<RelayMap>(), map);
}

TEST_F(RelaySerializerTest, NestedMapsAreCappedOnRead) {
  // Each outer layer adds nine bytes and the innermost map five, so depth 2 gives 14. The outer
  // length of 1 is a dummy that saves computing real sizes, which works because the reader does
  // not check it.
  auto nested = [](int depth) {
    // depth maps, each holding the next under key uint8 0; the innermost is empty.
    Bytes bytes;
    for (int i = 0; i < depth - 1; ++i) {
      bytes.insert(bytes.end(), {0x01, 0x00, 0xFF, 0x01, 0x00, 0x02, 0x00, 0xFD, 0x00});
    }
    bytes.insert(bytes.end(), {0x03, 0x00, 0xFF, 0x00, 0x00});
    return bytes;
  };
  const Bytes ok = nested(RelaySerializer::kMaxMapNesting);
  ByteReader r1(ok.data(), ok.size());
  EXPECT_NO_THROW(serializer->DeserializeObject(r1));
  // The limit is inclusive: kMaxMapNesting levels load, and one more is refused.
  const Bytes deep = nested(RelaySerializer::kMaxMapNesting + 1);
  ByteReader r2(deep.data(), deep.size());
  EXPECT_THROW(serializer->DeserializeObject(r2), ReadError);
  // The depth is released after a failure: the next read starts from zero.
  ByteReader r3(ok.data(), ok.size());
  EXPECT_NO_THROW(serializer->DeserializeObject(r3));
}

TEST_F(RelaySerializerTest, OverlongValuesThrowAndWriteNothing) {
  struct Case {
    const char* name;
    RelayValue value;
  };
  RelayMap big;
  // 20000 entries still fit the 16-bit entry count, so it is the total of 180000 bytes that breaks
  // the limit.
  for (int i = 0; i < 20000; ++i) big.Add(std::int32_t{i}, RelayValue());  // 9 bytes each
  // The 16-bit outer length has to cover code, count and content. 65535 array bytes fit their own
  // count but need 65538 in total, and 16384 int32 values take 65536 before any header.
  const Case cases[] = {
      {"byte array of 65536", Bytes(65536, 1)},
      {"byte array whose value exceeds the length", Bytes(65535, 1)},
      {"int array of 16384", std::vector<std::int32_t>(16384, 1)},
      {"map longer than 65535 bytes", big},
      {"string of 65535 bytes", std::string(65535, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteWriter w;
    w.WriteU8(0xAA);
    EXPECT_THROW(serializer->SerializeObject(w, c.value), std::length_error);
    // The marker alone remains, so neither a length placeholder nor part of the value may be left
    // behind, even when the excess shows late, as it may in a big map.
    EXPECT_EQ(w.Length(), 1u);
  }
  // The largest byte array that fits: 1 code + 2 count + 65532 bytes.
  ByteWriter w;
  serializer->SerializeObject(w, Bytes(65532, 1));
  // The 65535 counted bytes plus the two bytes of the length itself.
  EXPECT_EQ(w.Length(), 65537u);
  EXPECT_EQ(w.Data()[0], 0xFF);
  EXPECT_EQ(w.Data()[1], 0xFF);
}

TEST_F(RelaySerializerTest, RegistrationRules) {
  EXPECT_THROW(
      serializer->RegisterType<bool>([](ByteWriter&, bool) {}, [](ByteReader&) { return true; }),
      std::invalid_argument);
  // The refused handlers would have written nothing for true, so these bytes prove that the first
  // registration is still in use.
  EXPECT_EQ(Write(true), (Bytes{0x02, 0x00, 0xF5, 0x01}));
  try {
    serializer->RegisterType<std::int32_t>([](ByteWriter&, std::int32_t) {},
                                           [](ByteReader&) { return 0; });
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(" is already registered"), std::string::npos);
  }
  // RegisterType returns the assigned code. 241 follows directly on 242, so the refused attempts
  // above did not use up a code.
  EXPECT_EQ(
      serializer->RegisterType<std::uint32_t>([](ByteWriter& w, std::uint32_t v) { w.WriteU32(v); },
                                              [](ByteReader& r) { return r.ReadU32(); }),
      241);
  // Enums resolve through their underlying type at the time of writing, so registering uint32 is
  // enough to make this one work.
  EXPECT_EQ(Write(UnsignedEnum::C), (Bytes{0x05, 0x00, 0xF1, 0x01, 0x00, 0x00, 0x00}));

  ByteWriter w;
  // A RelayValue can hold a type the serializer does not know; the refusal comes when it is
  // written, before any byte goes out.
  EXPECT_THROW(serializer->SerializeObject(w, 1.5L), std::invalid_argument);
  EXPECT_EQ(w.Length(), 0u);
}

}  // namespace
}  // namespace multiplayer
