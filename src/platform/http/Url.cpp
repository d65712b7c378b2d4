/*
 * Decodes percent escapes, parses query strings and recognises JSON media types. Parse splits the
 * raw query at '&' and files each pair either as a decoded value or, through RememberMalformed, as
 * a name to distrust. Lookups scan these lists in order, so callers should consult IsMalformed
 * before treating a missing value as absent.
 */
#include "platform/http/Url.h"

#include <algorithm>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "platform/http/Headers.h"
#include "platform/http/HttpLimits.h"
#include "platform/io/TextParsing.h"

namespace platform::http {

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails, while "%41" has size 3 and gives 4 * 16 +
    // 1 = 65, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = platform::io::HexDigitValue(text[i + 1]);
    const int lo = platform::io::HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own increment skips the '%'.
    i += 2;
  }
  return out;
}

QueryString QueryString::Parse(std::string_view rawQuery) {
  QueryString q;
  // Pair by pair, so that one malformed escape drops only its own pair.
  while (!rawQuery.empty() && q.pairs_.size() < kMaxQueryParameters) {
    const auto amp = rawQuery.find('&');
    const auto pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // Stray separators, as in "a=1&&b=2", produce no pair.
    if (pair.empty()) continue;
    // The library's parser reads up to a terminating NUL, so it gets its own copy.
    const std::string owned(pair);
    if (!boost::urls::parse_query(owned)) {
      q.RememberMalformed(pair);
      continue;
    }
    // The view borrows from the local copy, so keys and values are copied into pairs_ before the
    // iteration ends. The option makes '+' decode to a space.
    const boost::urls::params_view view(owned, boost::urls::encoding_opts(true));
    for (const auto param : view) {
      if (param.key.empty() && !param.has_value) continue;
      // A key without '=' is stored with an empty value, so it still counts as present.
      q.pairs_.emplace_back(param.key, param.has_value ? std::string(param.value) : std::string());
    }
  }
  return q;
}

void QueryString::RememberMalformed(std::string_view pair) {
  const auto key = PercentDecode(pair.substr(0, pair.find('=')));
  if (!key) {
    // With the name unknown, the pair could have been meant for any key, so IsMalformed then
    // answers true for every one.
    undecodableKey_ = true;
  } else if (malformed_.size() < kMaxQueryParameters) {
    std::string name = *key;
    // Matches the '+' handling of well-formed pairs: "a+b=%zz" is remembered as "a b".
    std::replace(name.begin(), name.end(), '+', ' ');
    malformed_.push_back(std::move(name));
  }
}

bool QueryString::IsMalformed(std::string_view key) const {
  if (undecodableKey_) return true;
  return std::any_of(malformed_.begin(), malformed_.end(),
                     [&](const std::string& k) { return EqualsIgnoreCase(k, key); });
}

std::vector<std::string> QueryString::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (EqualsIgnoreCase(k, key)) out.push_back(v);
  }
  return out;
}

// Returns the earliest value in query order. An empty string means the key was sent without a
// value; none means it was not found among the parsed pairs.
std::optional<std::string> QueryString::First(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (EqualsIgnoreCase(k, key)) return v;
  }
  return std::nullopt;
}

// "application/json; charset=utf-8" is cut at the ';' and accepted, as is
// "application/problem+json". "text/json" is not.
bool IsJsonMediaType(std::string_view contentType) {
  auto type = TrimWhitespace(contentType.substr(0, contentType.find(';')));
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= type.size()) return false;
  const auto major = type.substr(0, slash);
  const auto sub = type.substr(slash + 1);
  if (!EqualsIgnoreCase(major, "application")) return false;
  if (EqualsIgnoreCase(sub, "json")) return true;
  constexpr std::string_view kSuffix = "+json";
  // The strict size test requires something before the suffix, so "application/+json" is refused.
  return sub.size() > kSuffix.size() &&
         EqualsIgnoreCase(sub.substr(sub.size() - kSuffix.size()), kSuffix);
}

}  // namespace platform::http
