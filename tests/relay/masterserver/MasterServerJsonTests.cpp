/*
 * Pins the exact text of the master server JSON helpers by comparing whole strings, so escapes,
 * fraction digits, indentation and spacing all count. It also checks the text form, equality and
 * hash of ServerGameIdentity.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "relay/masterserver/MasterServerJson.h"
#include "relay/masterserver/ServerGameIdentity.h"

namespace relay::masterserver {
namespace {

using namespace std::chrono;

TEST(MasterServerJson, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because b is a hex digit and would otherwise join the \xFF escape. 0xFF
  // is never valid in UTF-8, and 0xC3 is a lead byte with no continuation byte after it.
  EXPECT_EQ(JsonQuote("a\xFF"
                      "b\xC3"),
            "\"a\\uFFFDb\\uFFFD\"");
}

TEST(MasterServerJson, DateTimeDropsTrailingZerosOfTheFraction) {
  const auto base = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
  EXPECT_EQ(FormatUtcDateTime(base), "2024-03-05T07:08:09+00:00");
  EXPECT_EQ(FormatUtcDateTime(base + milliseconds{500}), "2024-03-05T07:08:09.5+00:00");
  // 1,234,500 ns is 12,345 units of 100 ns, written in seven digits as 0012345.
  EXPECT_EQ(FormatUtcDateTime(base + nanoseconds{1234500}), "2024-03-05T07:08:09.0012345+00:00");
  // Below the contract's 100 ns resolution.
  EXPECT_EQ(FormatUtcDateTime(base + nanoseconds{99}), "2024-03-05T07:08:09+00:00");
}

TEST(MasterServerJson, NestedObjectsIndentByLevel) {
  MasterServerJsonWriter w;
  w.StartObject();
  w.PropertyName("A");
  w.StartObject();
  w.PropertyName("B");
  w.Number(1);
  w.EndObject();
  w.PropertyName("C");
  w.StartObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.Take(), "{\n  \"A\": {\n    \"B\": 1\n  },\n  \"C\": {}\n}");
}

TEST(ServerGameIdentity, TextFormAndEquality) {
  const ServerGameIdentity a(SupportedGame::Talvor);
  EXPECT_EQ(a.ToString(), "ServerGameIdentity { Game = Talvor }");
  EXPECT_EQ(a, ServerGameIdentity(SupportedGame::Talvor));
  EXPECT_NE(a, ServerGameIdentity(SupportedGame::Vasmere));
  EXPECT_EQ(std::hash<ServerGameIdentity>{}(a),
            std::hash<ServerGameIdentity>{}(ServerGameIdentity(SupportedGame::Talvor)));
}

}  // namespace
}  // namespace relay::masterserver
