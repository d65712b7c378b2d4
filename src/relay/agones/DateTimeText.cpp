/*
 * Turns date and time text into a UTC time point. A cursor moves once from left to right through
 * the trimmed text, and each missing or wrong character throws. The fields are range-checked, then
 * either the written offset or the local time zone converts them to UTC, and the fraction is added
 * last.
 */
#include "relay/agones/DateTimeText.h"

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

namespace relay::agones {
namespace {

// Reads forward over a view without copying it, so the text must outlive the cursor.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ == s_.size(); }
  // The null character stands for the end, so Take and Digits need no bounds check of their own
  // for the characters they look for.
  char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  // Reads exactly n digits, keeping leading zeros harmless: "07" gives 7. A shorter run fails.
  int Digits(std::size_t n) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = Peek();
      if (c < '0' || c > '9') Fail();
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }
  [[noreturn]] void Fail() const {
    throw std::invalid_argument("String '" + std::string(s_) +
                                "' was not recognized as a valid DateTime.");
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

std::chrono::system_clock::time_point ParseDateTimeOffset(std::string_view text) {
  using namespace std::chrono;
  Cursor c(Trim(text));
  const int year = c.Digits(4);
  if (!c.Take('-')) c.Fail();
  const int month = c.Digits(2);
  if (!c.Take('-')) c.Fail();
  const int day = c.Digits(2);
  // A date without a time means midnight.
  int hour = 0, minute = 0, second = 0;
  nanoseconds fraction{0};
  if (c.Take('T') || c.Take('t') || c.Take(' ')) {
    hour = c.Digits(2);
    if (!c.Take(':')) c.Fail();
    minute = c.Digits(2);
    if (c.Take(':')) {
      second = c.Digits(2);
      if (c.Take('.')) {
        std::int64_t ns = 0;
        int digits = 0;
        while (c.Peek() >= '0' && c.Peek() <= '9') {
          // Digits after the ninth are consumed but dropped, as they are below a nanosecond.
          if (digits < 9)
            ns = ns * 10 + c.Digits(1), ++digits;
          else
            c.Digits(1);
        }
        if (digits == 0) c.Fail();
        // Scales to nanoseconds: ".25" gives 25 after two digits, and seven more factors of ten
        // make 250000000.
        for (; digits < 9; ++digits) ns *= 10;
        fraction = nanoseconds(ns);
      }
    }
  }
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses impossible dates such as 30 February, which the digit checks let through.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) c.Fail();
  const auto wall = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  std::optional<minutes> offset;
  if (c.Take('Z') || c.Take('z')) {
    offset = minutes{0};
  } else if (c.Peek() == '+' || c.Peek() == '-') {
    const bool negative = c.Peek() == '-';
    c.Take(c.Peek());
    const int oh = c.Digits(2);
    // The colon is optional, so "+02:00" and "+0200" both give 120 minutes.
    c.Take(':');
    const int om = c.Digits(2);
    if (oh > 14 || om > 59) c.Fail();
    offset = minutes{(negative ? -1 : 1) * (oh * 60 + om)};
  }
  if (!c.AtEnd()) c.Fail();
  system_clock::time_point utc;
  if (offset) {
    // The offset is subtracted: 12:00 at +02:00 is 10:00 UTC, and 12:00 at -05:30 is 17:30 UTC.
    utc = time_point_cast<system_clock::duration>(wall - *offset);
  } else {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) c.Fail();
    utc = system_clock::from_time_t(t);
  }
  // Added after both branches because std::tm has no field for parts of a second.
  return utc + duration_cast<system_clock::duration>(fraction);
}

}  // namespace relay::agones
