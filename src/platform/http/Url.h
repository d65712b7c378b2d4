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
  // Malformed pairs (a bad percent escape) are left out and remembered by
  // name, so that a caller that reads that name can refuse the request instead
  // of acting as if the value were absent. The number of pairs is bounded.
  static QueryString Parse(std::string_view rawQuery);

  // True when a pair whose key is `key` (ignoring case), or a pair whose key
  // itself could not be decoded, was left out as malformed.
  bool IsMalformed(std::string_view key) const;
  bool HasMalformed() const { return !malformed_.empty() || undecodableKey_; }

  // Every value of the key, the key compared ignoring case.
  std::vector<std::string> Values(std::string_view key) const;
  std::optional<std::string> First(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  void RememberMalformed(std::string_view pair);
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<std::string> malformed_;  // decoded keys of the pairs left out
  bool undecodableKey_ = false;
};

// application/json, or any type whose subtype ends in "+json"; case and
// parameters (charset) are ignored.
bool IsJsonMediaType(std::string_view contentType);

}  // namespace platform::http
