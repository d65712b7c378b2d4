/*
 * Turns configuration text into typed values, with one rule throughout: a missing key gives the
 * fallback or an empty result, while present but malformed text throws. The number and boolean
 * getters trim blanks first, then require the whole remaining text to match. GetOptionalInteger
 * delegates to GetInteger, so both share parsing and range checks. GetStringList instead gathers
 * the numbered children of a section.
 */
#include "platform/config/Binder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace platform::config {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  text = Trim(text);
  // std::from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "12x", where from_chars succeeds after "12".
  // Overflow of 64 bits arrives through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The base class is initialised first, so the message is formatted before key and type are moved
// into the members.
ConversionError::ConversionError(std::string key, std::string type, const std::string& value)
    : ConfigurationError(fmt::format(
          "Failed to convert configuration value '{}' at '{}' to type '{}'", value, key, type)),
      key_(std::move(key)),
      type_(std::move(type)) {}

std::string GetString(const Configuration& c, std::string_view key, std::string fallback) {
  auto v = c.Get(key);
  return v ? std::move(*v) : std::move(fallback);
}

std::optional<std::string> GetOptionalString(const Configuration& c, std::string_view key) {
  return c.Get(key);
}

bool GetBool(const Configuration& c, std::string_view key, bool fallback) {
  const auto v = c.Get(key);
  if (!v) return fallback;
  const std::string_view t = Trim(*v);
  if (KeyEquals(t, "true")) return true;
  if (KeyEquals(t, "false")) return false;
  throw ConversionError(std::string(key), "Boolean", *v);
}

std::int64_t GetInteger(const Configuration& c, std::string_view key, std::int64_t fallback,
                        std::int64_t min, std::int64_t max, std::string_view typeName) {
  const auto v = c.Get(key);
  if (!v) return fallback;
  const auto parsed = ParseInteger(*v);
  // With a range of 0 to 65535, "70000" parses but fails here, so the caller's later narrowing
  // cast cannot lose digits. The fallback is not range-checked.
  if (!parsed || *parsed < min || *parsed > max) {
    throw ConversionError(std::string(key), std::string(typeName), *v);
  }
  return *parsed;
}

std::optional<std::int64_t> GetOptionalInteger(const Configuration& c, std::string_view key,
                                               std::int64_t min, std::int64_t max,
                                               std::string_view typeName) {
  const auto v = c.Get(key);
  // Only truly empty text counts as absent; text made of blanks goes on to GetInteger and throws.
  if (!v || v->empty()) return std::nullopt;
  return GetInteger(c, key, 0, min, max, typeName);
}

double GetDouble(const Configuration& c, std::string_view key, double fallback) {
  const auto v = c.Get(key);
  if (!v) return fallback;
  std::string_view t = Trim(*v);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // from_chars also accepts "inf" and "nan", which the isfinite test turns into errors.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) {
    throw ConversionError(std::string(key), "Double", *v);
  }
  return value;
}

std::vector<std::string> GetStringList(const Configuration& c, std::string_view key) {
  const Configuration section = c.GetSection(key);
  std::vector<std::pair<std::uint64_t, std::string>> items;
  for (const auto& child : section.ChildKeys()) {
    std::uint64_t index = 0;
    const auto [end, ec] = std::from_chars(child.data(), child.data() + child.size(), index);
    // Skips names that are not entirely a number, such as "1a" or "-1".
    if (ec != std::errc() || end != child.data() + child.size()) continue;
    if (auto v = section.Get(child)) items.emplace_back(index, std::move(*v));
  }
  // Sorts by numeric value, so "10" comes after "2", which text order would reverse. Gaps close
  // up: indices 0, 2 and 10 give a list of three.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.second));
  return out;
}

}  // namespace platform::config
