/*
 * Pins down how the typed getters turn configuration text into integers, booleans, doubles,
 * strings and lists, and when they throw ConversionError instead of returning the fallback. Most
 * cases wrap literal settings in a Configuration through With and call one getter on it. The null
 * and list cases go through ConfigurationBuilder, because they depend on a later source overriding
 * an earlier one.
 */
#include <gtest/gtest.h>

#include "platform/config/Binder.h"
#include "platform/config/Sources.h"

using namespace platform::config;

namespace {
Configuration With(Settings s) { return Configuration(std::move(s)); }
}  // namespace

TEST(Binder, IntegersAcceptDecimalWithBlanksAndRefuseTheRest) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::int32_t> expected;  // nullopt: conversion error
  };
  // An absent key yields the fallback 9, while text that is present but unusable must throw rather
  // than fall back. 2147483647 is the largest Int32, so 2147483648 tests overflow by one.
  const std::vector<Case> cases = {
      {"5060", 5060},     {" 42 ", 42}, {"-7", -7},   {"+3", 3},   {std::nullopt, 9},
      {"", {}},           {"abc", {}},  {"12ab", {}}, {"1.5", {}}, {"2147483647", 2147483647},
      {"2147483648", {}}, {"0x10", {}}, {"- 1", {}},
  };
  for (const auto& c : cases) {
    Settings s;
    if (c.text) s["Server:Port"] = *c.text;
    const auto config = With(s);
    if (c.expected) {
      // Stored as "Server:Port" but read in lower case, so this also needs the lookup to ignore
      // case.
      EXPECT_EQ(Get<std::int32_t>(config, "server:port", 9), *c.expected)
          << c.text.value_or("<absent>");
    } else {
      try {
        Get<std::int32_t>(config, "Server:Port", 9);
        ADD_FAILURE() << "accepted " << *c.text;
      } catch (const ConversionError& e) {
        EXPECT_EQ(e.Key(), "Server:Port");
        EXPECT_EQ(e.Type(), "Int32");
        EXPECT_NE(std::string(e.what()).find("'Server:Port'"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Int32"), std::string::npos);
      }
    }
  }
  // 70000 is above the 16-bit maximum of 65535; a plain cast would quietly give 4464.
  EXPECT_THROW(Get<std::uint16_t>(With({{"P", "70000"}}), "P"), ConversionError);
  // 0 lies just below the range 1 to 10 and is refused, not clamped; 10 is accepted, so the upper
  // bound is inclusive.
  EXPECT_THROW(GetInteger(With({{"P", "0"}}), "P", 5, 1, 10, "Port"), ConversionError);
  EXPECT_EQ(GetInteger(With({{"P", "10"}}), "P", 5, 1, 10, "Port"), 10);
}

TEST(Binder, OptionalIntegerTreatsEmptyTextAsNone) {
  EXPECT_EQ(GetOptional<std::int32_t>(With({{"A", ""}}), "A"), std::nullopt);
  EXPECT_EQ(GetOptional<std::int32_t>(With({}), "A"), std::nullopt);
  EXPECT_EQ(GetOptional<std::int32_t>(With({{"A", " 27015"}}), "A"), 27015);
  // Only truly empty text counts as none. A single blank is a value that fails to convert.
  EXPECT_THROW(GetOptional<std::int32_t>(With({{"A", " "}}), "A"), ConversionError);
}

TEST(Binder, BooleansInAnyCase) {
  for (auto t : {"true", "TRUE", "True", " tRuE "})
    EXPECT_TRUE(GetBool(With({{"B", t}}), "b")) << t;
  // The fallback is true, so a false result can only come from the text.
  for (auto t : {"false", "False", "FALSE"})
    EXPECT_FALSE(GetBool(With({{"B", t}}), "B", true)) << t;
  EXPECT_TRUE(GetBool(With({}), "B", true));
  for (auto t : {"", "1", "yes", "truee"}) {
    try {
      GetBool(With({{"Web:Enabled", t}}), "Web:Enabled");
      ADD_FAILURE() << "accepted " << t;
    } catch (const ConversionError& e) {
      EXPECT_EQ(e.Type(), "Boolean");
      EXPECT_EQ(e.Key(), "Web:Enabled");
    }
  }
}

TEST(Binder, StringsAreKeptUntrimmedAndNullHidesLowerSources) {
  EXPECT_EQ(GetString(With({{"S", "  x  "}}), "s"), "  x  ");
  EXPECT_EQ(GetString(With({}), "S", "dflt"), "dflt");
  EXPECT_EQ(GetOptionalString(With({{"S", ""}}), "S"), std::string());
  EXPECT_EQ(GetOptionalString(With({}), "S"), std::nullopt);

  ConfigurationBuilder b;
  b.Emplace<JsonTextSource>(R"({"S": "low"})");
  // The null in the later source must hide "low", not let it show through.
  b.Emplace<JsonTextSource>(R"({"S": null})");
  EXPECT_EQ(GetOptionalString(b.Build(), "S"), std::nullopt);
}

TEST(Binder, ListsComeInIndexOrder) {
  ConfigurationBuilder b;
  // Twelve items reach indexes 10 and 11. Sorted as text, "10" would come before "2" and list[10]
  // would be "i" instead of "k".
  b.Emplace<JsonTextSource>(R"({"L": ["a","b","c","d","e","f","g","h","i","j","k","l"]})");
  // Overrides one element in place; the non-numeric child "L:x" must not add a thirteenth.
  b.Emplace<MemorySource>(Settings{{"L:1", "B"}, {"L:x", "skipped"}});
  const auto list = GetStringList(b.Build(), "l");
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(list[1], "B");
  EXPECT_EQ(list[10], "k");
  EXPECT_EQ(list[11], "l");
  EXPECT_TRUE(GetStringList(With({}), "L").empty());
}

TEST(Binder, Doubles) {
  EXPECT_DOUBLE_EQ(GetDouble(With({{"D", " 1.25 "}}), "D"), 1.25);
  EXPECT_DOUBLE_EQ(GetDouble(With({}), "D", 2.0), 2.0);
  // Refused although common C number parsers accept "nan".
  EXPECT_THROW(GetDouble(With({{"D", "nan"}}), "D"), ConversionError);
  EXPECT_THROW(GetDouble(With({{"D", "1,5"}}), "D"), ConversionError);
}
