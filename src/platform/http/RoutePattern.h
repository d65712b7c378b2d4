#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// A route template such as "/api/users/{userGuid:guid}/admin" or
// "{*path:nonfile}". Literal segments match ignoring case; a parameter
// captures one non-empty decoded segment; a catch-all captures the rest.
class RoutePattern {
 public:
  enum class Kind { Literal, Parameter, CatchAll };
  struct Segment {
    Kind kind = Kind::Literal;
    std::string text;        // literal text, or the parameter name
    std::string constraint;  // "", "guid", "int" or "nonfile"
  };

  RoutePattern() = default;
  // Throws std::invalid_argument for a malformed pattern or an unknown constraint.
  static RoutePattern Parse(std::string_view text);
  // Joins a group prefix and a pattern; "/" adds nothing to the prefix.
  static std::string Combine(std::string_view prefix, std::string_view pattern);

  const std::string& Text() const { return text_; }
  const std::vector<Segment>& Segments() const { return segments_; }
  std::vector<std::string> ParameterNames() const;

  // `segments` are the request path's decoded segments (no empty trailing one).
  bool Match(const std::vector<std::string>& segments,
             std::vector<std::pair<std::string, std::string>>& values) const;
  // Lower is more specific, compared segment by segment; used to break ties.
  std::vector<int> Precedence() const;

 private:
  std::string text_;
  std::vector<Segment> segments_;
};

// Splits a raw (percent-encoded) path into decoded segments. A trailing slash
// adds no segment. False when the path has too many segments or a bad escape.
bool SplitPath(std::string_view rawPath, std::vector<std::string>& segments);

}  // namespace platform::http
