/*
 * Checks a two-way map between ints and strings through its forward and reverse sides. Each test
 * changes a small map and then compares both directions with a full list of expected pairs, so a
 * change that reached only one side fails. Add refuses a key in use on either side, while Set
 * takes over whatever stands in its way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "relay/server/BiMap.h"

namespace relay {
namespace {

using Map = BiMap<int, std::string>;

// Equal counts plus a match for each pair in both directions leave no room for a stray entry, as
// long as the pairs given are distinct.
void ExpectPairs(const Map& map, std::vector<std::pair<int, std::string>> pairs) {
  ASSERT_EQ(map.Forward().Count(), pairs.size());
  ASSERT_EQ(map.Reverse().Count(), pairs.size());
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(map.Forward().Get(a), b);
    EXPECT_EQ(map.Reverse().Get(b), a);
  }
}

TEST(BiMapTest, AddRefusesKeysInUseNamingTheSide) {
  struct Case {
    int t1;
    std::string t2;
    const char* parameter;  // nullptr: accepted
  };
  const Case cases[] = {
      {1, "a", "t1"},  // both in use: the forward side is tested first
      {1, "z", "t1"},
      {9, "a", "t2"},
      {2, "b", nullptr},
  };
  for (const Case& c : cases) {
    Map map;
    map.Add(1, "a");
    if (c.parameter == nullptr) {
      map.Add(c.t1, c.t2);
      ExpectPairs(map, {{1, "a"}, {c.t1, c.t2}});
      continue;
    }
    try {
      map.Add(c.t1, c.t2);
      ADD_FAILURE() << "accepted " << c.t1 << "," << c.t2;
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("Duplicate key found in BiMap"), std::string::npos);
      EXPECT_NE(message.find(std::string("'") + c.parameter + "'"), std::string::npos) << message;
    }
    // A refused Add must leave nothing behind: with (9, "a") the clash is on the second side, and
    // 9 must not remain in the forward one.
    ExpectPairs(map, {{1, "a"}});
  }
}

TEST(BiMapTest, SetKeepsTheRelationOneToOne) {
  struct Case {
    const char* name;
    int key;
    std::string value;
    std::vector<std::pair<int, std::string>> after;
  };
  const Case cases[] = {
      {"new pair", 3, "c", {{1, "a"}, {2, "b"}, {3, "c"}}},
      {"same pair again", 1, "a", {{1, "a"}, {2, "b"}}},
      {"key moves to a new value", 1, "z", {{1, "z"}, {2, "b"}}},
      {"value moves to a new key", 7, "a", {{7, "a"}, {2, "b"}}},
      {"key and value of two pairs: both dropped", 1, "b", {{1, "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    map.Add(1, "a");
    map.Add(2, "b");
    // Setting 1 to "b" breaks up both (1, "a") and (2, "b"), so two pairs shrink to one.
    map.Forward().Set(c.key, c.value);
    ExpectPairs(map, c.after);
  }
  Map map;
  map.Add(1, "a");
  map.Add(2, "b");
  map.Reverse().Set("a", 2);
  ExpectPairs(map, {{2, "a"}});
}

TEST(BiMapTest, LookupsRemoveAndClear) {
  Map map;
  map.Add(1, "a");
  map.Add(2, "b");
  std::string value;
  EXPECT_TRUE(map.Forward().TryGetValue(2, value));
  EXPECT_EQ(value, "b");
  EXPECT_FALSE(map.Forward().TryGetValue(3, value));
  EXPECT_EQ(map.Reverse().TryGet("a"), 1);
  EXPECT_FALSE(map.Reverse().TryGet("q").has_value());
  EXPECT_THROW((void)map.Forward().Get(3), std::out_of_range);
  EXPECT_TRUE(map.Reverse().ContainsKey("b"));

  int removed = 0;
  // Remove reports the partner of the removed key through the pointer: removing "b" yields 2.
  EXPECT_FALSE(map.Reverse().Remove("q", &removed));
  EXPECT_TRUE(map.Reverse().Remove("b", &removed));
  EXPECT_EQ(removed, 2);
  ExpectPairs(map, {{1, "a"}});

  auto keys = map.Forward().Keys();
  EXPECT_EQ(keys, (std::vector<int>{1}));
  map.Clear();
  ExpectPairs(map, {});
}

}  // namespace
}  // namespace relay
