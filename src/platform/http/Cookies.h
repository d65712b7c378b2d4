#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class SameSite { Unspecified, None, Lax, Strict };

// A Set-Cookie header value. Name and value are checked: a character that
// could end the field or start a new attribute is refused with an exception,
// since cookies are always written from the server's own data.
struct SetCookie {
  std::string name;
  std::string value;
  std::string path = "/";
  std::optional<std::chrono::seconds> maxAge;
  std::optional<std::chrono::system_clock::time_point> expires;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::Unspecified;

  std::string ToHeaderValue() const;
  // A cookie that tells the browser to drop `name` at `path`.
  static SetCookie Delete(std::string name, std::string path = "/");
};

// Parses the values of the request's Cookie headers ("a=1; b=2"), keeping
// order; malformed pairs are skipped, the count is bounded.
std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header);

// RFC 1123 date text in GMT, e.g. "Tue, 15 Dec 2026 21:00:00 GMT".
std::string FormatHttpDate(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace platform::http
