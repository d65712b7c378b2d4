/*
 * Trims, compares and parses short ASCII texts without using the locale. The trimming functions
 * share one loop and differ only in the test they pass to it; they return views into the caller's
 * text, which must outlive them. The parsers report bad input as an empty optional.
 */
#include "platform/io/TextParsing.h"

#include <limits>

namespace platform::io {

namespace {

// A text made up only of skipped characters ends as an empty view, which stops both loops.
std::string_view TrimWhere(std::string_view text, bool (*skip)(char)) {
  while (!text.empty() && skip(text.front())) text.remove_prefix(1);
  while (!text.empty() && skip(text.back())) text.remove_suffix(1);
  return text;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimBlanks(std::string_view text) { return TrimWhere(text, &IsBlank); }

std::string_view TrimBlanksAndNul(std::string_view text) {
  return TrimWhere(text, [](char c) { return IsBlank(c) || c == '\0'; });
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::optional<std::int32_t> ParseTrimmedInt32(std::string_view text) {
  text = TrimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // One past the largest magnitude, so that the loop stops long before the
  // accumulator could overflow however many digits come.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  // The magnitude is gathered without its sign because the negative range is one larger:
  // 2147483648 passes the limit in the loop and is valid only with a minus.
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  // Only +2147483648 can fail here; the loop has already refused larger magnitudes, and the
  // negated value is at least -2147483648.
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<bool> ParseTrueFalse(std::string_view text) {
  if (EqualsIgnoreAsciiCase(text, "true")) return true;
  if (EqualsIgnoreAsciiCase(text, "false")) return false;
  return std::nullopt;
}

}  // namespace platform::io
