/*
 * Provides ASCII-only text helpers and a header list built on them. Fields sit in a vector in the
 * order they were added, and a lookup scans it ignoring case, so a name may repeat and Get takes
 * the first match. The views that lookups return point into the stored strings and hold only while
 * the list is unchanged.
 */
#include "platform/http/Headers.h"

#include <algorithm>

namespace platform::http {
namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

std::string_view TrimWhitespace(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  // Empty or all-blank text has nothing to keep, and substr would throw on npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  // Both positions are inclusive, hence the + 1: " a b " has first 1 and last 3, so 3 characters
  // remain.
  return text.substr(first, last - first + 1);
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCase(n, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Contains(std::string_view name) const { return Get(name).has_value(); }

void Headers::Set(std::string name, std::string value) {
  // Runs before name is moved from; the new field then lands at the end, not in the old one's
  // place.
  Remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualsIgnoreCase(f.first, name); });
}

}  // namespace platform::http
