/*
 * Converts between DbTime and its text, "YYYY-MM-DD HH:MM:SS" with up to seven fraction digits.
 * Parsing moves one position through the text with small readers, each of which reports failure
 * instead of throwing, and brings a time with an offset to UTC. Formatting adds no zone mark, so a
 * reader must know whether the text is UTC or, from FormatLocalDbTime, local time.
 */
#include "web/db/DbTime.h"

#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace web::db {
namespace {

using std::chrono::days;
using std::chrono::floor;

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;
// Seven digits make one tick 100 nanoseconds; the padding width in FormatDbTime must match.
constexpr int kFractionDigits = 7;

// On failure neither pos nor out changes. The count is exact, so "2024-5-01" fails at the month.
bool ReadDigits(std::string_view text, std::size_t& pos, int count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

DbTime MinDbTime() { return DbTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}}; }

DbTime ToDbTime(std::chrono::system_clock::time_point t) { return floor<DbTicks>(t); }

std::string FormatDbTime(DbTime t) {
  // Rounding down, not toward zero, keeps the time of day from going negative for dates before
  // 1970.
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  if (year < kMinYear || year > kMaxYear) {
    throw std::out_of_range("Date and time outside the years 1 to 9999");
  }
  std::chrono::hh_mm_ss<DbTicks> tod{t - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                  tod.seconds().count());
  auto fraction = tod.subseconds().count();
  // Trailing zeros are dropped and a zero fraction is left out: 5,000,000 ticks become ".5".
  // Padding comes first, so that 50 ticks become ".000005" and not ".5".
  if (fraction != 0) {
    std::string digits = fmt::format("{:07}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    text += '.';
    text += digits;
  }
  return text;
}

std::optional<DbTime> ParseDbTime(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // ok() checks the day against its month and year, so 2023-02-29 is refused.
  if (year < kMinYear || !ymd.ok()) return std::nullopt;
  DbTime result{std::chrono::sys_days{ymd}};
  // A date alone means midnight.
  if (pos == text.size()) return result;

  if (text[pos] != ' ' && text[pos] != 'T') return std::nullopt;
  ++pos;
  int hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute)) {
    return std::nullopt;
  }
  // Seconds may be left out, as in "2024-05-01 10:30".
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!ReadDigits(text, pos, 2, second)) return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::int64_t ticks = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the seventh are read but dropped without rounding, which also keeps ticks from
      // overflowing on a long fraction.
      if (digits < kFractionDigits) {
        ticks = ticks * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to ticks: ".5" reads as 5 and becomes 5,000,000.
    for (; digits < kFractionDigits; ++digits) ticks *= 10;
  }
  result += std::chrono::hours{hour} + std::chrono::minutes{minute} + std::chrono::seconds{second} +
            DbTicks{ticks};

  if (pos == text.size()) return result;
  if (text[pos] == 'Z' && pos + 1 == text.size()) return result;
  if (text[pos] == '+' || text[pos] == '-') {
    bool negative = text[pos] == '-';
    ++pos;
    int offsetHours = 0, offsetMinutes = 0;
    if (!ReadDigits(text, pos, 2, offsetHours) || !Expect(text, pos, ':') ||
        !ReadDigits(text, pos, 2, offsetMinutes) || pos != text.size() || offsetHours > 14 ||
        offsetMinutes > 59) {
      return std::nullopt;
    }
    auto offset = std::chrono::hours{offsetHours} + std::chrono::minutes{offsetMinutes};
    // An offset says how far local time is ahead of UTC, so it is taken off: 12:00+02:00 becomes
    // 10:00, and 12:00-02:00 becomes 14:00.
    return negative ? result + offset : result - offset;
  }
  return std::nullopt;
}

std::string FormatLocalDbTime(std::chrono::system_clock::time_point t) {
  auto ticks = ToDbTime(t);
  // localtime_r knows only whole seconds, so the fraction is set aside here and added back below.
  auto whole = floor<std::chrono::seconds>(ticks);
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(whole));
  std::tm local{};
  localtime_r(&seconds, &local);
  std::chrono::year_month_day ymd{std::chrono::year{local.tm_year + 1900},
                                  std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                  std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  // Holds the local clock's reading as if it were UTC, only to reuse FormatDbTime; it is not the
  // instant t.
  DbTime reading = DbTime{std::chrono::sys_days{ymd}} + std::chrono::hours{local.tm_hour} +
                   std::chrono::minutes{local.tm_min} + std::chrono::seconds{local.tm_sec} +
                   (ticks - whole);
  return FormatDbTime(reading);
}

}  // namespace web::db
