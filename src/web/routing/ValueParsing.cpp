/*
 * Turns request texts into optional typed values, leaving scalar forms to platform::io, while
 * splitting enumeration names and joining repeated values are done here.
 */
#include "web/routing/ValueParsing.h"

#include "platform/io/TextParsing.h"

namespace web::routing {

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  return platform::io::ParseTrimmedInt32(text);
}

std::optional<bool> ParseBoolean(std::string_view text) {
  return platform::io::ParseTrueFalse(platform::io::TrimBlanksAndNul(text));
}

std::optional<platform::io::Guid> ParseGuid(std::string_view text) {
  return platform::io::Guid::TryParse(platform::io::TrimBlanks(text));
}

std::optional<std::int64_t> ParseEnumeration(std::string_view text,
                                             std::span<const platform::json::EnumName> members) {
  while (!text.empty() && platform::io::IsBlank(text.front())) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const char first = text.front();
  // The first character picks the form for the whole text, so "1,Name" is never tried as names; a
  // number is not checked against `members`.
  if ((first >= '0' && first <= '9') || first == '+' || first == '-') {
    const auto number = ParseInt32(text);
    if (!number) return std::nullopt;
    return *number;
  }
  std::int64_t combined = 0;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view name = platform::io::TrimBlanks(text.substr(0, comma));
    bool found = false;
    for (const auto& member : members) {
      if (member.name == name) {
        // Names with values 1 and 2 give 3; repeating a name changes nothing.
        combined |= member.value;
        found = true;
        break;
      }
    }
    // One unknown name refuses the whole text, whatever matched before it.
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
    // Skipping empties avoids stray commas: "", "a", "b" gives "a,b", while several empty entries
    // give an empty text, not none.
    if (v.empty()) continue;
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  return joined;
}

}  // namespace web::routing
