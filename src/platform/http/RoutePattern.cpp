/*
 * Parses route patterns and matches them against the decoded segments of a request path. Parse
 * turns the text into literal, parameter and catch-all segments and rejects malformed patterns
 * with std::invalid_argument. SplitPath prepares the request's side, and Match walks both lists in
 * step while collecting the captured values. Precedence gives a number per segment by which
 * patterns can be ranked.
 */
#include "platform/http/RoutePattern.h"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/http/Headers.h"
#include "platform/http/HttpLimits.h"
#include "platform/http/Url.h"
#include "platform/io/Guid.h"

namespace platform::http {
namespace {

bool IsKnownConstraint(std::string_view c) {
  return c.empty() || c == "guid" || c == "int" || c == "nonfile";
}

bool LooksLikeFileName(std::string_view lastSegment) {
  const auto dot = lastSegment.rfind('.');
  // A dot with something after it counts: "app.js" and ".env" do, "v1." does not.
  return dot != std::string_view::npos && dot + 1 < lastSegment.size();
}

bool SatisfiesParameter(std::string_view constraint, std::string_view value) {
  if (constraint == "guid") return platform::io::Guid::TryParse(value).has_value();
  if (constraint == "int") {
    int v = 0;
    const auto* end = value.data() + value.size();
    auto [p, ec] = std::from_chars(value.data(), end, v);
    // The whole value must be consumed and fit an int: "-5" passes, while "12x", "+5" and
    // "99999999999" fail.
    return ec == std::errc{} && p == end;
  }
  return true;
}

}  // namespace

bool SplitPath(std::string_view rawPath, std::vector<std::string>& segments) {
  segments.clear();
  if (!rawPath.empty() && rawPath.front() == '/') rawPath.remove_prefix(1);
  if (!rawPath.empty() && rawPath.back() == '/') rawPath.remove_suffix(1);
  if (rawPath.empty()) return true;
  while (true) {
    // Checked before each segment is added, so exactly kMaxRouteSegments still pass. On false,
    // `segments` may hold the part split so far.
    if (segments.size() >= kMaxRouteSegments) return false;
    const auto slash = rawPath.find('/');
    // Decoded after splitting, so an encoded slash stays inside its segment: "a%2Fb" is one
    // segment, "a/b" are two. Empty segments in the middle are kept.
    auto decoded = PercentDecode(rawPath.substr(0, slash));
    if (!decoded) return false;
    segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) return true;
    rawPath.remove_prefix(slash + 1);
  }
}

std::string RoutePattern::Combine(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Trailing slashes of the prefix are gone by now: "/api/" with "items" gives "/api/items",
  // "/api/" with "/" gives "/api", and two empty parts give "/".
  if (pattern.empty() || pattern == "/") return out.empty() ? "/" : out;
  if (pattern.front() != '/') out.push_back('/');
  out.append(pattern);
  return out;
}

RoutePattern RoutePattern::Parse(std::string_view text) {
  RoutePattern p;
  p.text_ = std::string(text);
  std::vector<std::string> raw;
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    raw.emplace_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string_view s = raw[i];
    if (s.empty())
      throw std::invalid_argument(fmt::format("route pattern '{}' has an empty segment", text));
    Segment seg;
    if (s.front() == '{') {
      // Three characters are the least a parameter needs, which also makes `inner` non-empty for
      // the front() below.
      if (s.back() != '}' || s.size() < 3)
        throw std::invalid_argument(fmt::format("route pattern '{}' is malformed", text));
      std::string_view inner = s.substr(1, s.size() - 2);
      seg.kind = Kind::Parameter;
      if (inner.front() == '*') {
        seg.kind = Kind::CatchAll;
        inner.remove_prefix(1);
        if (i + 1 != raw.size())
          throw std::invalid_argument(fmt::format("catch-all must be last in '{}'", text));
      }
      // The star is already removed, so "{*path:nonfile}" splits into the name "path" and the
      // constraint "nonfile".
      const auto colon = inner.find(':');
      seg.text = std::string(inner.substr(0, colon));
      if (colon != std::string_view::npos) seg.constraint = std::string(inner.substr(colon + 1));
      if (seg.text.empty() || !IsKnownConstraint(seg.constraint)) {
        throw std::invalid_argument(fmt::format("route pattern '{}' has a bad parameter", text));
      }
    } else {
      if (s.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument(
            fmt::format("route pattern '{}' mixes literal and parameter", text));
      }
      seg.text = std::string(s);
    }
    p.segments_.push_back(std::move(seg));
  }
  return p;
}

std::vector<std::string> RoutePattern::ParameterNames() const {
  std::vector<std::string> out;
  for (const auto& s : segments_) {
    if (s.kind != Kind::Literal) out.push_back(s.text);
  }
  return out;
}

bool RoutePattern::Match(const std::vector<std::string>& segments,
                         std::vector<std::pair<std::string, std::string>>& values) const {
  values.clear();
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const auto& seg = segments_[i];
    if (seg.kind == Kind::CatchAll) {
      std::string rest;
      // Joins whatever is left, possibly nothing: "/files/{*rest}" matches "/files" with an empty
      // value and "/files/a/b" with "a/b".
      for (std::size_t j = i; j < segments.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest += segments[j];
      }
      if (seg.constraint == "nonfile" && !segments.empty() && LooksLikeFileName(segments.back()))
        return false;
      values.emplace_back(seg.text, std::move(rest));
      return true;
    }
    if (i >= segments.size()) return false;
    const auto& actual = segments[i];
    if (seg.kind == Kind::Literal) {
      if (!EqualsIgnoreCase(seg.text, actual)) return false;
    } else {
      // An empty segment, as in "/items//edit", does not fill a parameter. Values captured before
      // a failure stay in `values`, so callers should use them only after true.
      if (actual.empty() || !SatisfiesParameter(seg.constraint, actual)) return false;
      values.emplace_back(seg.text, actual);
    }
  }
  // Each pattern segment has matched by now; this refuses a path with segments left over, such as
  // "/items/7/edit" against "/items/{id}".
  return segments.size() == segments_.size();
}

// Smaller numbers stand for more specific segments: "/items/{id:int}/{*rest}" gives 1, 2, 5, and
// an unconstrained "{id}" would give 3. A constraint does not change a catch-all's number.
std::vector<int> RoutePattern::Precedence() const {
  std::vector<int> out;
  for (const auto& s : segments_) {
    switch (s.kind) {
      case Kind::Literal:
        out.push_back(1);
        break;
      case Kind::Parameter:
        out.push_back(s.constraint.empty() ? 3 : 2);
        break;
      case Kind::CatchAll:
        out.push_back(5);
        break;
    }
  }
  return out;
}

}  // namespace platform::http
