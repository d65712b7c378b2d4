/*
 * Turns cookies and HTTP dates into header text and back. Writing is strict: a SetCookie has its
 * name, value and path checked before a byte is joined, and a bad character throws. Reading is
 * lenient: a Cookie header is cut at semicolons and pairs that make no sense are dropped. Dates
 * written by FormatHttpDate are read back by a hand-written parser, and whatever that one declines
 * goes on to strptime. The functions share only constant tables, so calls need no order among
 * themselves.
 */
#include "platform/http/Cookies.h"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/http/Headers.h"
#include "platform/http/HttpLimits.h"

namespace platform::http {
namespace {

// The lower bound drops controls and space, the upper one DEL. Bytes from 0x80 up fail one bound
// or the other, whether char is signed or not.
bool IsTokenChar(char c) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

// RFC 6265 cookie-octet: no controls, whitespace, double quote, comma, semicolon or backslash.
bool IsCookieValueChar(char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

// The exception names the field but not the offending text, so a cookie value does not end up in
// an error message.
void Check(std::string_view what, std::string_view text, bool (*ok)(char)) {
  for (char c : text) {
    if (!ok(c))
      throw std::invalid_argument(
          fmt::format("cookie {} holds a character not allowed there", what));
  }
}

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), and searched in the same order when
// parsing, so the order of entries must stay.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int kFirstWrittenYear = 1900;
constexpr int kLastWrittenYear = 2200;

// Two 0-9 characters at `at` as a number, or -1.
int TwoDigits(std::string_view text, std::size_t at) {
  const auto digit = [&](std::size_t i) {
    const char c = text[i];
    // -100 outweighs whatever the other digit adds: "9x" gives 90 - 100 = -10 and "x9" gives -1000
    // + 9 = -991, so one sign test catches either.
    return c >= '0' && c <= '9' ? c - '0' : -100;
  };
  const int value = digit(at) * 10 + digit(at + 1);
  return value < 0 ? -1 : value;
}

// Case matters here: "sun" is not found, and the caller then leaves the text to strptime.
int IndexOf(std::string_view name, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (name == names[i]) return i;
  }
  return -1;
}

// Exactly the form FormatHttpDate writes, read by hand: every signed-in
// request reads two of these from its ticket, and the C library's scan is
// slow. Only texts strptime would read to the same instant are taken here;
// the day name is not checked against the date, as strptime does not.
std::optional<std::chrono::system_clock::time_point> ParseWrittenHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  constexpr std::size_t kLength = 29;
  // The length is compared first, so the fixed offsets used here and below all lie within the
  // text.
  if (text.size() != kLength || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  const int weekday = IndexOf(text.substr(0, 3), kDays, 7);
  const int month = IndexOf(text.substr(8, 3), kMonths, 12);
  const int day = TwoDigits(text, 5);
  const int century = TwoDigits(text, 12);
  const int yearInCentury = TwoDigits(text, 14);
  const int hour = TwoDigits(text, 17);
  const int minute = TwoDigits(text, 20);
  const int second = TwoDigits(text, 23);
  // strptime's ranges; a day past the month's end and a leap second roll
  // over as timegm rolls them.
  if (weekday < 0 || month < 0 || century < 0 || yearInCentury < 0 || day < 1 || day > 31 ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 61)
    return std::nullopt;
  // Far years are left to the scan: the clock's nanoseconds end in 2262.
  const int fullYear = century * 100 + yearInCentury;
  if (fullYear < kFirstWrittenYear || fullYear > kLastWrittenYear) return std::nullopt;
  using namespace std::chrono;
  // Counting from the first of the month keeps the calendar date valid whatever the day. "31 Feb
  // 2023" becomes 1 February plus 30 days, which is 3 March, and a second of 60 runs into the next
  // minute.
  const year_month_day first{year{fullYear}, std::chrono::month{static_cast<unsigned>(month + 1)},
                             std::chrono::day{1}};
  return time_point_cast<system_clock::duration>(sys_days{first} + days{day - 1} + hours{hour} +
                                                 minutes{minute} + seconds{second});
}

}  // namespace

std::string SetCookie::ToHeaderValue() const {
  if (name.empty()) throw std::invalid_argument("cookie name is empty");
  Check("name", name, IsTokenChar);
  Check("value", value, IsCookieValueChar);
  // The path obeys the value's rule, so a semicolon in it cannot begin another attribute.
  Check("path", path, IsCookieValueChar);
  std::string out = name + "=" + value;
  if (expires) out += "; expires=" + FormatHttpDate(*expires);
  if (maxAge) out += fmt::format("; max-age={}", maxAge->count());
  if (!path.empty()) out += "; path=" + path;
  if (secure) out += "; secure";
  switch (sameSite) {
    case SameSite::None:
      out += "; samesite=none";
      break;
    case SameSite::Lax:
      out += "; samesite=lax";
      break;
    case SameSite::Strict:
      out += "; samesite=strict";
      break;
    // No attribute is written, which leaves the choice to the browser's own default.
    case SameSite::Unspecified:
      break;
  }
  if (httpOnly) out += "; httponly";
  return out;
}

SetCookie SetCookie::Delete(std::string name, std::string path) {
  SetCookie c;
  c.name = std::move(name);
  c.path = std::move(path);
  // The clock's epoch, written as "Thu, 01 Jan 1970 00:00:00 GMT", is long past, and a browser
  // drops a cookie that has expired. The value stays empty.
  c.expires = std::chrono::system_clock::time_point{} + std::chrono::seconds{0};
  return c;
}

std::vector<std::pair<std::string, std::string>> ParseCookieHeader(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  // The bound counts pairs kept, not pairs seen, so skipped ones use up none of it. Duplicate
  // names are all kept, in the order sent.
  while (!header.empty() && out.size() < kMaxCookies) {
    const auto end = header.find(';');
    const auto pair = TrimWhitespace(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    // Only the first equals sign splits the pair, so "a=b==" yields the value "b==".
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const auto key = TrimWhitespace(pair.substr(0, eq));
    auto value = TrimWhitespace(pair.substr(eq + 1));
    // One pair of surrounding quotes is removed. The size test keeps a value that is a lone quote
    // from counting as both its opening and its closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

std::string FormatHttpDate(std::chrono::system_clock::time_point time) {
  // Fractions of a second are lost here, so a time that is formatted and parsed again comes back
  // in whole seconds.
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  const auto trimmed = TrimWhitespace(text);
  if (const auto written = ParseWrittenHttpDate(trimmed)) return written;
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(trimmed);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after GMT makes the whole date invalid.
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace platform::http
