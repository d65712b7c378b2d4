/*
 * Fixes what the tokenizer accepts and the flat token list it produces. Tokenize fills a
 * TokenDocument and returns false with an error text on refusal. Object and array nesting is kept
 * in one sequence, so the tests address tokens by index, and string contents are fetched through
 * doc.Text.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/json/Limits.h"
#include "platform/json/Tokens.h"

namespace platform::json {
namespace {

// Gives only the verdict; the tokens and the error text are dropped.
bool Parses(std::string_view text) {
  TokenDocument doc;
  std::string error;
  return Tokenize(text, doc, error);
}

// Nested(2) is [[]], so the argument is exactly the nesting depth.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Tokenize, RefusesWhatTheContractRefuses) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Depth 64 is the last one allowed. The row with 100000 levels shows that the limit acts while
  // parsing; following every level by recursion could exhaust the stack.
  const Case cases[] = {
      {"plain object", R"({"a":1})", true},
      {"white space around", " \r\n\t{\"a\":1} \n", true},
      {"line comment", "{\"a\":1 // c\n}", false},
      {"block comment", "{/* c */\"a\":1}", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"trailing comma in array", "[1,2,]", false},
      {"two documents", "{} {}", false},
      {"text after the value", "{}x", false},
      {"empty", "", false},
      {"only white space", "   ", false},
      {"single quotes", "{'a':1}", false},
      {"invalid UTF-8 in a string", "[\"\xC3\x28\"]", false},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", false},
      {"encoded surrogate in UTF-8", "[\"\xED\xA0\x80\"]", false},
      {"lone leading surrogate escape", R"(["\uD800"])", false},
      {"lone leading surrogate then text", R"(["\uD800x"])", false},
      {"lone trailing surrogate escape", R"(["\uDC00"])", false},
      {"surrogate pair escape", R"(["\uD83D\uDE00"])", true},
      {"NaN", "[NaN]", false},
      {"leading zero", "[01]", false},
      {"control character in a string", "[\"a\x01\"]", false},
      {"depth 64", Nested(64), true},
      {"depth 65", Nested(65), false},
      {"depth 100000", Nested(100000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parses(c.text), c.ok) << c.name;
  }
}

TEST(Tokenize, RefusesDocumentsOverTheSizeLimit) {
  // The two quotes put the document two bytes over the limit, though the string inside just
  // reaches it.
  const std::string big = "\"" + std::string(kMaxDocumentBytes, 'a') + "\"";
  TokenDocument doc;
  std::string error;
  EXPECT_FALSE(Tokenize(big, doc, error));
  EXPECT_NE(error.find("limit"), std::string::npos);
  EXPECT_TRUE(doc.tokens.empty());
}

TEST(Tokenize, KeepsDuplicateMembersInDocumentOrder) {
  TokenDocument doc;
  std::string error;
  ASSERT_TRUE(Tokenize(R"({"a":1,"A":2,"a":3})", doc, error)) << error;
  // One token opens the object, three name and value pairs make six, and one closes it. The
  // opening token's offset, 7, equals the index of the closing one.
  ASSERT_EQ(doc.tokens.size(), 8u);
  EXPECT_EQ(doc.Text(doc.tokens[1]), "a");
  EXPECT_EQ(doc.Text(doc.tokens[3]), "A");
  EXPECT_EQ(doc.tokens[6].int64, 3);
  EXPECT_EQ(doc.tokens[0].offset, 7u);
}

TEST(Tokenize, TellsNumberFormsApart) {
  TokenDocument doc;
  std::string error;
  // The third number is the largest unsigned 64-bit value, too big for Int64. Wider integers fall
  // back to Double, as does 1e3 despite its whole value.
  ASSERT_TRUE(
      Tokenize("[1,-1,18446744073709551615,1.0,1e3,123456789012345678901234567890]", doc, error));
  EXPECT_EQ(doc.tokens[1].kind, TokenKind::Int64);
  EXPECT_EQ(doc.tokens[2].kind, TokenKind::Int64);
  EXPECT_EQ(doc.tokens[3].kind, TokenKind::UInt64);
  EXPECT_EQ(doc.tokens[4].kind, TokenKind::Double);
  EXPECT_EQ(doc.tokens[5].kind, TokenKind::Double);
  EXPECT_EQ(doc.tokens[6].kind, TokenKind::Double);
}

TEST(Tokenize, UnescapesStrings) {
  TokenDocument doc;
  std::string error;
  // The raw literal leaves the escapes for the tokenizer to resolve. The surrogate pair becomes a
  // single character of four UTF-8 bytes.
  ASSERT_TRUE(Tokenize(R"(["a\"b\\\u00e9\uD83D\uDE00"])", doc, error));
  EXPECT_EQ(doc.Text(doc.tokens[1]), "a\"b\\\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Tokenize, StripsOneByteOrderMark) {
  EXPECT_EQ(StripUtf8Bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(StripUtf8Bom("{}"), "{}");
  // Stripping is a separate step that callers must do first, since Tokenize treats the mark as an
  // error.
  EXPECT_FALSE(Parses("\xEF\xBB\xBF{}"));
}

}  // namespace
}  // namespace platform::json
