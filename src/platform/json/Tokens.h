#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

enum class TokenKind : std::uint8_t {
  ObjectBegin,
  ObjectEnd,
  ArrayBegin,
  ArrayEnd,
  Key,
  String,
  Int64,
  UInt64,
  Double,
  Bool,
  Null,
};

// One token of a parsed document. Keys and strings point into the document's
// string arena (already unescaped, valid UTF-8). A begin token holds the index
// of its matching end token so a whole value is skipped in one step.
struct Token {
  TokenKind kind = TokenKind::Null;
  bool boolean = false;
  std::uint32_t offset = 0;  // Key/String: arena offset; begin tokens: index of the end token
  std::uint32_t length = 0;  // Key/String: byte length
  // Only the member that matches `kind` is set (Int64, UInt64, Double).
  union {
    std::int64_t int64 = 0;
    std::uint64_t uint64;
    double number;
  };
};

// A whole document as a flat token list, read front to back by the generic
// reader the way a streaming reader would see it: members in document order,
// duplicates kept (so the later one wins when read), nothing reordered.
struct TokenDocument {
  std::vector<Token> tokens;
  std::string strings;

  std::string_view Text(const Token& t) const {
    return std::string_view(strings).substr(t.offset, t.length);
  }
};

// Parses one complete JSON value with white space around it allowed and
// nothing else: no comments, no trailing commas, no invalid UTF-8, no lone
// surrogate escapes, at most kMaxDepth levels and kMaxDocumentBytes bytes.
// On failure returns false with a short reason in `error`.
bool Tokenize(std::string_view text, TokenDocument& doc, std::string& error);

// The text without one leading UTF-8 byte-order mark.
std::string_view StripUtf8Bom(std::string_view text);

}  // namespace platform::json
