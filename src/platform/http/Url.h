#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Decodes %XX escapes; none when an escape is malformed. '+' stays '+'
// (it only means a space inside query strings).
std::optional<std::string> PercentDecode(std::string_view text);

// The parsed query of a request: every key=value pair in order, decoded.
class QueryString {
 public:
  QueryString() = default;
  // Malformed pairs are skipped; the number of pairs is bounded.
  static QueryString Parse(std::string_view rawQuery);

  // Every value of the key, the key compared ignoring case.
  std::vector<std::string> Values(std::string_view key) const;
  std::optional<std::string> First(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// application/json, or any type whose subtype ends in "+json"; case and
// parameters (charset) are ignored.
bool IsJsonMediaType(std::string_view contentType);

}  // namespace platform::http
