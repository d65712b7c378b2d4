#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/io/TextParsing.h"

using namespace platform::io;
using namespace std::string_literals;

namespace {

// The game's settings texts and the web routes' values shared these rules
// before they shared this code; the cases where the two implementations
// differed in method (a library conversion against a digit loop, the C
// library's tolower against an ASCII fold) are here with the rest.
TEST(TextParsing, ParsesTrimmedSigned32BitIntegers) {
  const struct {
    std::string text;
    std::int32_t value;
  } accepted[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"-0", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"00000000000000000000000000000012", 12},
      {" \t\n\v\f\r12 \t\n\v\f\r", 12},
      {"  -5  ", -5},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(ParseTrimmedInt32(c.text), c.value);
  }
  // Out of range (past the 64-bit range too: refused, not wrapped), empty,
  // signs without digits or doubled, inner blanks, other number forms; and
  // only ASCII blanks and digits count: a NUL, a no-break space (Latin-1 and
  // UTF-8) and a full-width digit are refused.
  const std::string refused[] = {"2147483648",
                                 "-2147483649",
                                 "+2147483648",
                                 "99999999999999999999",
                                 "-9223372036854775808",
                                 "",
                                 "   ",
                                 "+",
                                 "-",
                                 "+-1",
                                 "--1",
                                 "- 1",
                                 "1 2",
                                 "12a",
                                 "0x10",
                                 "1e3",
                                 "1.0",
                                 "1,000",
                                 "12\0"s,
                                 "\0"s
                                 "12",
                                 "\xA0"
                                 "12",
                                 "\xC2\xA0"
                                 "12",
                                 "\xEF\xBC\x91"};
  for (const auto& text : refused) {
    SCOPED_TRACE("text \"" + text + "\"");
    EXPECT_EQ(ParseTrimmedInt32(text), std::nullopt);
  }
}

TEST(TextParsing, ComparesIgnoringOnlyAsciiCase) {
  const struct {
    std::string_view a, b;
    bool equal;
  } table[] = {
      {"Content-Type", "content-type", true},
      {"ABCXYZ", "abcxyz", true},
      {"", "", true},
      {"abc", "abcd", false},
      // Neighbours of the letter ranges are not letters.
      {"@[`{", "`{@[", false},
      {"@", "`", false},
      {"[", "{", false},
      // Latin-1 capital and small E with acute: a locale's tolower may fold
      // them, this compare never does.
      {"\xC9", "\xE9", false},
      {"\xC9", "\xC9", true},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE("\"" + std::string(c.a) + "\" against \"" + std::string(c.b) + "\"");
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.a, c.b), c.equal);
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.b, c.a), c.equal);
  }
}

// The ends of the three digit ranges and the bytes just outside them; a byte above 0x7F is no
// digit whatever the locale.
TEST(TextParsing, HexDigitValueAtTheEdgesOfItsRanges) {
  const struct {
    char c;
    int value;
  } table[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},
      {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xB9', -1},
  };
  for (const auto& row : table) EXPECT_EQ(HexDigitValue(row.c), row.value) << int{row.c};
}

TEST(TextParsing, TrueFalseAfterEachCallersTrimming) {
  const struct {
    std::string text;
    std::optional<bool> blanksTrimmed;        // the game's settings texts
    std::optional<bool> blanksAndNulTrimmed;  // the web routes' values
  } table[] = {
      {"true", true, true},
      {"FALSE", false, false},
      {"TrUe", true, true},
      {" \t true \r\n", true, true},
      {"\0true\0"s, std::nullopt, true},
      {" \0 false \0 "s, std::nullopt, false},
      {"tru\0e"s, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1", std::nullopt, std::nullopt},
      {"yes", std::nullopt, std::nullopt},
      {"truee", std::nullopt, std::nullopt},
      {"t rue", std::nullopt, std::nullopt},
      // A capital E with acute is not a capital E.
      {"TRU\xC9", std::nullopt, std::nullopt},
      {"\xA0true", std::nullopt, std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(ParseTrueFalse(TrimBlanks(c.text)), c.blanksTrimmed);
    EXPECT_EQ(ParseTrueFalse(TrimBlanksAndNul(c.text)), c.blanksAndNulTrimmed);
  }
}

TEST(TextParsing, TrimsOnlyTheEnds) {
  EXPECT_EQ(TrimBlanks(" \t a b \n"), "a b");
  EXPECT_EQ(TrimBlanks("\0 a \0"s), "\0 a \0"s);
  EXPECT_EQ(TrimBlanksAndNul("\0 a \0 b \0"s), "a \0 b"s);
  EXPECT_EQ(TrimBlanks(" \t\n\v\f\r"), "");
  EXPECT_EQ(TrimBlanksAndNul(""), "");
  EXPECT_FALSE(IsBlank('\0'));
  EXPECT_FALSE(IsBlank('\b'));
  EXPECT_FALSE(IsBlank('\x0E'));
}

}  // namespace
