#include "web/routing/ValueParsing.h"

#include <charconv>
#include <limits>

namespace web::routing {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text, bool alsoNul = false) {
  const auto skip = [alsoNul](char c) { return IsBlank(c) || (alsoNul && c == '\0'); };
  while (!text.empty() && skip(text.front())) text.remove_prefix(1);
  while (!text.empty() && skip(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
      return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max() ||
      value < std::numeric_limits<std::int32_t>::min())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<bool> ParseBoolean(std::string_view text) {
  text = Trim(text, true);
  if (EqualsIgnoreCase(text, "true")) return true;
  if (EqualsIgnoreCase(text, "false")) return false;
  return std::nullopt;
}

std::optional<platform::io::Guid> ParseGuid(std::string_view text) {
  return platform::io::Guid::TryParse(Trim(text));
}

std::optional<std::int64_t> ParseEnumeration(std::string_view text,
                                             std::span<const platform::json::EnumName> members) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  if ((first >= '0' && first <= '9') || first == '+' || first == '-') {
    const auto number = ParseInt32(text);
    if (!number) return std::nullopt;
    return *number;
  }
  std::int64_t combined = 0;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view name = Trim(text.substr(0, comma));
    bool found = false;
    for (const auto& member : members) {
      if (member.name == name) {
        combined |= member.value;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    if (comma == std::string_view::npos) return combined;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::string> JoinValues(const std::vector<std::string>& values) {
  if (values.empty()) return std::nullopt;
  if (values.size() == 1) return values.front();
  std::string joined;
  for (const auto& v : values) {
    if (v.empty()) continue;
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  return joined;
}

}  // namespace web::routing
