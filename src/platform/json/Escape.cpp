/*
 * Escapes UTF-8 text for JSON so that the output is pure ASCII. AppendEscaped handles ASCII bytes
 * through a switch and passes other bytes to DecodeOne, whose code point is written as one or two
 * UTF-16 escapes. Bad input never fails the call; it turns into replacement characters and the
 * scan goes on.
 */
#include "platform/json/Escape.h"

#include <cstdint>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendUnit(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

void AppendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    const std::uint32_t v = cp - 0x10000;
    AppendUnit(out, 0xD800 + (v >> 10));
    AppendUnit(out, 0xDC00 + (v & 0x3FF));
  } else {
    AppendUnit(out, cp);
  }
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at s[i]; returns its length, or 0
// when the bytes there are not a well-formed sequence.
std::size_t DecodeOne(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which need
  // one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !IsContinuation(at(1))) return 0;
    cp = (b0 & 0x1Fu) << 6 | (at(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !IsContinuation(at(1)) || !IsContinuation(at(2))) return 0;
    cp = (b0 & 0x0Fu) << 12 | (at(1) & 0x3Fu) << 6 | (at(2) & 0x3Fu);
    // Refuses values that fit in two bytes, and surrogates, which are not characters in UTF-8.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !IsContinuation(at(1)) || !IsContinuation(at(2)) || !IsContinuation(at(3)))
      return 0;
    cp = (b0 & 0x07u) << 18 | (at(1) & 0x3Fu) << 12 | (at(2) & 0x3Fu) << 6 | (at(3) & 0x3Fu);
    // The lead bytes F0 and F4 can still give values below or above the four-byte range, so the
    // result is checked.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
        case '<':
        case '>':
        case '&':
        case '\'':
        case '+':
        case '`':
          AppendUnit(out, c);
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendUnit(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = DecodeOne(utf8, i, cp);
    if (len == 0) {
      AppendUnit(out, 0xFFFD);
      ++i;
      while (i < utf8.size() && IsContinuation(static_cast<unsigned char>(utf8[i]))) ++i;
      continue;
    }
    AppendCodePoint(out, cp);
    i += len;
  }
}

void AppendQuoted(std::string& out, std::string_view utf8) {
  out += '"';
  AppendEscaped(out, utf8);
  out += '"';
}

}  // namespace platform::json
