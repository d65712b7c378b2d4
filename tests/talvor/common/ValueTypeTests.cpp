/*
 * Pins the byte layout, comparison rules and refusals of AttributesState and EquipmentState. The
 * round-trip tests serialize a value through Written, check raw bytes at fixed offsets, then read
 * the same bytes back, so a layout change shows even when writer and reader still agree with each
 * other. An attribute state is a count byte followed by five bytes per entry; an equipment state
 * is eight 32-bit values with no count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "Bytes.h"
#include "talvor/common/AttributesState.h"
#include "talvor/common/EquipmentState.h"

namespace talvor {
namespace {

using platform::io::ByteReader;
using platform::io::ByteWriter;
using test::Written;

TEST(AttributesStateTest, DefaultIsWrittenAsZeroAndReadsBackAsEmptyMap) {
  AttributesState none;
  const auto bytes = Written([&](ByteWriter& w) { none.Serialize(w); });
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00}));
  ByteReader reader(bytes.data(), bytes.size());
  AttributesState read;
  read.Deserialize(reader);
  // Absence is lost on the wire: a default state comes back with a map that is present but empty,
  // though DeltaEquals tells those two apart.
  EXPECT_TRUE(read.HasMap());
  EXPECT_TRUE(read.Entries().empty());
}

TEST(AttributesStateTest, KeepsInsertionOrderOnTheWire) {
  AttributesState state({{7, 1.0f}, {2, 2.0f}, {5, -0.5f}});
  const auto bytes = Written([&](ByteWriter& w) { state.Serialize(w); });
  // A count byte, then a key byte and a four-byte float per entry: 1 + 3 * 5 = 16, which puts the
  // keys at 1, 6 and 11.
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 7);
  EXPECT_EQ(bytes[6], 2);
  EXPECT_EQ(bytes[11], 5);
  // 1.0f little-endian
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin() + 2, bytes.begin() + 6)),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  ByteReader reader(bytes.data(), bytes.size());
  AttributesState read;
  read.Deserialize(reader);
  ASSERT_EQ(read.Entries().size(), 3u);
  EXPECT_EQ(read.Entries()[0].first, 7);
  EXPECT_EQ(read.Entries()[1].first, 2);
  EXPECT_EQ(read.Entries()[2].first, 5);
  EXPECT_EQ(reader.Remaining(), 0u);
}

// The tolerance covers values only: 1.0 equals 1.005 but not 1.02 at 0.01, while keys and entry
// counts must match exactly. NaN on either side counts as equal, even to 5.0.
TEST(AttributesStateTest, DeltaEqualsCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    AttributesState a, b;
    bool equal;
  } cases[] = {
      {AttributesState(), AttributesState(), true},
      {AttributesState(), AttributesState(std::vector<AttributesState::Entry>{}), false},
      {AttributesState(std::vector<AttributesState::Entry>{}), AttributesState(), false},
      {AttributesState({{1, 1.0f}}), AttributesState({{1, 1.005f}}), true},
      {AttributesState({{1, 1.0f}}), AttributesState({{1, 1.02f}}), false},
      {AttributesState({{1, 1.0f}}), AttributesState({{2, 1.0f}}), false},
      {AttributesState({{1, 1.0f}}), AttributesState({{1, 1.0f}, {2, 0.0f}}), false},
      {AttributesState({{1, nan}}), AttributesState({{1, 5.0f}}), true},
      {AttributesState({{1, 5.0f}}), AttributesState({{1, nan}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.DeltaEquals(c.b, 0.01f), c.equal);
}

TEST(AttributesStateTest, RepeatedKeyOrShortReadLeavesStateUnchanged) {
  AttributesState state({{9, 4.0f}});
  // Count 2, then key 3 twice, each with a whole value, so the repeat is the only fault.
  const std::vector<std::uint8_t> repeated = {2, 3, 0, 0, 0, 0, 3, 0, 0, 0, 0};
  ByteReader r1(repeated.data(), repeated.size());
  EXPECT_THROW(state.Deserialize(r1), platform::io::ReadError);
  // Count 2 and one whole entry, then key 4 with a single byte of its four-byte value.
  const std::vector<std::uint8_t> shortForm = {2, 3, 0, 0, 0, 0, 4, 0};
  ByteReader r2(shortForm.data(), shortForm.size());
  EXPECT_THROW(state.Deserialize(r2), platform::io::ReadError);
  // Both reads failed after a good first entry; the old key 9 still standing shows that nothing is
  // stored before the whole input is accepted.
  ASSERT_EQ(state.Entries().size(), 1u);
  EXPECT_EQ(state.Entries()[0].first, 9);
}

TEST(AttributesStateTest, MoreThan255EntriesAreRefused) {
  std::vector<AttributesState::Entry> entries;
  // Keys 0 to 255 are all distinct, so the length alone causes the refusal: 256 does not fit the
  // count byte, 255 does.
  for (int i = 0; i < 256; ++i) entries.emplace_back(static_cast<std::uint8_t>(i), 0.0f);
  EXPECT_THROW(AttributesState{entries}, std::length_error);
  entries.pop_back();
  EXPECT_NO_THROW(AttributesState{entries});
  EXPECT_THROW((AttributesState{{{1, 0.0f}, {1, 2.0f}}}), std::invalid_argument);
}

TEST(EquipmentStateTest, WireFormEqualityAndHash) {
  EquipmentState state({1, 2, 3, 4, 5, 6, 7, 8});
  const auto bytes = Written([&](ByteWriter& w) { state.Serialize(w); });
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8)),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
  EquipmentState read;
  ByteReader reader(bytes.data(), bytes.size());
  read.Deserialize(reader);
  EXPECT_EQ(read, state);
  EXPECT_EQ(read.GetHashCode(), state.GetHashCode());

  // The same numbers in swapped slots: the hash must depend on position.
  EquipmentState a({1, 2, 0, 0, 0, 0, 0, 0});
  EquipmentState b({2, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_NE(a.GetHashCode(), b.GetHashCode());
  // Worked for a: 8 * 397 = 3176, xor 1 gives 3177; times 397 is 1261269, xor 2 gives 1261271.
  // Unsigned arithmetic wraps on overflow where signed would be undefined, so the cast to int32
  // comes last.
  std::uint32_t h = (8u * 397u) ^ 1u;
  for (int i = 1; i < 8; ++i) h = (h * 397u) ^ static_cast<std::uint32_t>(a.Values()[i]);
  EXPECT_EQ(a.GetHashCode(), static_cast<std::int32_t>(h));
  EXPECT_EQ(EquipmentState().Values(), EquipmentState::Slots{});
}

}  // namespace
}  // namespace talvor
