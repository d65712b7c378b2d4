#include <gtest/gtest.h>

#include <string>

#include "platform/json/Escape.h"

namespace platform::json {
namespace {

// AppendEscaped adds to the end of its target, so each case starts with a fresh string.
std::string Escaped(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

TEST(Escape, HtmlSafeTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The last emoji row is U+1F600: less 0x10000 it is 0xF600, whose upper ten bits give D83D and
  // lower ten DE00.
  const Case cases[] = {
      {"plain ASCII text 0-9 A-Z a-z ~!@#$%^*()_=-[]{}|;:,./?",
       "plain ASCII text 0-9 A-Z a-z ~!@#$%^*()_=-[]{}|;:,./?"},
      {"\"", "\\u0022"},
      {"\\", "\\\\"},
      {"<", "\\u003C"},
      {">", "\\u003E"},
      {"&", "\\u0026"},
      {"'", "\\u0027"},
      {"+", "\\u002B"},
      {"`", "\\u0060"},
      {"\b", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x1F", "\\u001F"},
      {"\x7F", "\\u007F"},
      {"/", "/"},
      {"\xC3\xA9", "\\u00E9"},                 // e acute
      {"\xE2\x82\xAC", "\\u20AC"},             // euro sign
      {"\xEF\xBB\xBF", "\\uFEFF"},             // byte-order mark character
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},  // outside the basic plane: two escapes
      {"a<b&c", "a\\u003Cb\\u0026c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.in), c.out) << "input: " << c.in;
  }
}

TEST(Escape, IllFormedUtf8BecomesReplacementCharacters) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(Escaped("a\xFF"
                    "b"),
            "a\\uFFFDb");
  EXPECT_EQ(Escaped("\xC3"), "\\uFFFD");
  EXPECT_EQ(Escaped("\xED\xA0\x80x"), "\\uFFFDx");
  EXPECT_EQ(Escaped("\xE2\x82"), "\\uFFFD");
}

TEST(Escape, QuotedAddsQuotes) {
  std::string out;
  AppendQuoted(out, "Code");
  EXPECT_EQ(out, "\"Code\"");
}

}  // namespace
}  // namespace platform::json
