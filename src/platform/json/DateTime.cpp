/*
 * Formats and parses ISO date texts at 100 ns resolution and finds the machine's zone offset
 * through the C library. Both parse functions go through ParseIso, which checks the syntax and
 * returns the reading with whatever zone was written; they then differ in how they apply that
 * zone. Results are range-checked after the offset arithmetic, since a valid reading can leave the
 * years 1 to 9999 once shifted. Formatting writes the reading first and then the suffix that suits
 * the kind or offset.
 */
#include "platform/json/DateTime.h"

#include <cstdio>
#include <ctime>

namespace platform::json {
namespace {

using namespace std::chrono;

constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;
// Offsets beyond fourteen hours exist in no zone and are refused.
constexpr minutes kMaxOffset{14 * 60};
// Digits of a fraction we accept; only the first seven carry value.
constexpr std::size_t kMaxFractionDigits = 16;

const CalendarTime kMinReading{sys_days{year{kMinYear} / 1 / 1}};
// Exclusive end, so the last tick of 9999-12-31 still counts as in range.
const CalendarTime kEndReading{sys_days{year{kMaxYear + 1} / 1 / 1}};

bool InRange(CalendarTime t) { return t >= kMinReading && t < kEndReading; }

// Pads with zeros to at least `width`; a longer value is written whole, not cut.
void AppendDigits(std::string& out, long long value, int width) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*lld", width, value);
  out += buf;
}

void AppendReading(std::string& out, CalendarTime t) {
  // floor rather than a truncating cast, so that readings before 1970 still give the right day and
  // a time of day that is not negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const Ticks inDay = t - day;
  const hh_mm_ss<Ticks> hms{inDay};
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, hms.hours().count(), 2);
  out += ':';
  AppendDigits(out, hms.minutes().count(), 2);
  out += ':';
  AppendDigits(out, hms.seconds().count(), 2);
  long long fraction = hms.subseconds().count();
  if (fraction != 0) {
    // Each dropped zero also narrows the padding, which keeps the leading zeros: 500000 ticks
    // (0.05 s) shrink to 5 with a width of 2, written as ".05".
    int digits = 7;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    out += '.';
    AppendDigits(out, fraction, digits);
  }
}

void AppendOffset(std::string& out, minutes offset) {
  out += offset < minutes{0} ? '-' : '+';
  // The sign is taken off before dividing, or both parts would carry it: -90 minutes becomes 90,
  // then 1 and 30, written as "-01:30".
  const long long total = offset < minutes{0} ? -offset.count() : offset.count();
  AppendDigits(out, total / 60, 2);
  out += ':';
  AppendDigits(out, total % 60, 2);
}

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  // Moves on only when all `count` characters are digits; on failure `pos` is unchanged, though
  // `value` may hold a partial number.
  bool Digits(std::size_t count, int& value) {
    if (pos + count > s.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
  }
  bool Char(char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  }
  bool AtEnd() const { return pos == s.size(); }
  bool Peek(char c) const { return pos < s.size() && s[pos] == c; }
};

enum class Zone { None, Utc, Offset };

struct Parsed {
  CalendarTime reading;
  Zone zone = Zone::None;
  minutes offset{0};
};

std::optional<Parsed> ParseIso(std::string_view text) {
  Cursor c{text};
  int y = 0, mo = 0, d = 0;
  if (!c.Digits(4, y) || !c.Char('-') || !c.Digits(2, mo) || !c.Char('-') || !c.Digits(2, d))
    return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() refuses days the month does not have, such as 02-30; year 0 is valid to chrono and needs
  // its own test.
  if (y < kMinYear || !ymd.ok()) return std::nullopt;
  Parsed p;
  p.reading = CalendarTime{sys_days{ymd}};
  if (c.AtEnd()) return p;

  int h = 0, mi = 0, sec = 0;
  if (!c.Char('T') || !c.Digits(2, h) || !c.Char(':') || !c.Digits(2, mi)) return std::nullopt;
  if (h > 23 || mi > 59) return std::nullopt;
  Ticks fraction{0};
  if (c.Char(':')) {
    if (!c.Digits(2, sec) || sec > 59) return std::nullopt;
    if (c.Char('.')) {
      std::size_t count = 0;
      long long units = 0;
      while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
        if (++count > kMaxFractionDigits) return std::nullopt;
        // Later digits are checked and counted but cut off, not rounded: ".12345678" gives 1234567
        // ticks.
        if (count <= 7) units = units * 10 + (text[c.pos] - '0');
        ++c.pos;
      }
      if (count == 0) return std::nullopt;
      // Scales a short fraction up to seven digits: ".5" becomes 5000000 ticks, half a second.
      for (std::size_t i = count; i < 7; ++i) units *= 10;
      fraction = Ticks{units};
    }
  }
  p.reading += hours{h} + minutes{mi} + seconds{sec} + fraction;

  // Seconds are optional, so a zone may directly follow the minutes, as in "2024-01-02T03:04Z".
  if (c.Char('Z')) {
    p.zone = Zone::Utc;
  } else if (c.Peek('+') || c.Peek('-')) {
    const bool negative = c.Peek('-');
    ++c.pos;
    int oh = 0, om = 0;
    if (!c.Digits(2, oh) || !c.Char(':') || !c.Digits(2, om) || om > 59) return std::nullopt;
    const minutes offset{oh * 60 + om};
    if (offset > kMaxOffset) return std::nullopt;
    p.zone = Zone::Offset;
    p.offset = negative ? -offset : offset;
  }
  // Anything left over, such as a trailing blank, refuses the whole text.
  if (!c.AtEnd()) return std::nullopt;
  return p;
}

}  // namespace

DateTime DateTime::FromUtc(system_clock::time_point utc) {
  // Rounds down to a whole tick, towards the past also for times before 1970.
  return {floor<Ticks>(utc), DateTimeKind::Utc};
}

DateTimeOffset DateTimeOffset::FromUtc(system_clock::time_point utc, minutes offset) {
  // The stored reading is the shifted wall clock, so UtcTime() gets the instant back by
  // subtracting the same offset.
  return {floor<Ticks>(utc) + offset, offset};
}

minutes LocalOffsetAtUtc(CalendarTime utc) {
  const std::time_t t = static_cast<std::time_t>(floor<seconds>(utc).time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return minutes{0};
  // The C library gives the offset in seconds; a part below a whole minute is dropped.
  return duration_cast<minutes>(seconds{tm.tm_gmtoff});
}

minutes LocalOffsetAtLocal(CalendarTime localReading) {
  const auto day = floor<days>(localReading);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(localReading - day)};
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0.
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  // A negative value makes mktime work out for itself whether daylight saving applies to this
  // reading.
  tm.tm_isdst = -1;
  if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return minutes{0};
  return duration_cast<minutes>(seconds{tm.tm_gmtoff});
}

void AppendIso(std::string& out, const DateTime& value) {
  AppendReading(out, value.value);
  if (value.kind == DateTimeKind::Utc) {
    out += 'Z';
  } else if (value.kind == DateTimeKind::Local) {
    AppendOffset(out, LocalOffsetAtLocal(value.value));
  }
}

void AppendIso(std::string& out, const DateTimeOffset& value) {
  AppendReading(out, value.local);
  AppendOffset(out, value.offset);
}

std::string ToIsoString(const DateTime& value) {
  std::string out;
  AppendIso(out, value);
  return out;
}

std::string ToIsoString(const DateTimeOffset& value) {
  std::string out;
  AppendIso(out, value);
  return out;
}

std::optional<DateTime> ParseDateTime(std::string_view text) {
  const auto p = ParseIso(text);
  if (!p) return std::nullopt;
  DateTime result;
  switch (p->zone) {
    case Zone::None:
      result = {p->reading, DateTimeKind::Unspecified};
      break;
    case Zone::Utc:
      result = {p->reading, DateTimeKind::Utc};
      break;
    case Zone::Offset: {
      // Subtracting the offset gives the instant, and the machine's offset at that instant then
      // gives the local reading: 12:00+02:00 is 10:00 UTC, or 05:00 on a machine at -05:00.
      const CalendarTime utc = p->reading - p->offset;
      if (!InRange(utc)) return std::nullopt;
      result = {utc + LocalOffsetAtUtc(utc), DateTimeKind::Local};
      break;
    }
  }
  // Adding the local offset can push a reading near either end out of range even though its UTC
  // time passed.
  if (!InRange(result.value)) return std::nullopt;
  return result;
}

std::optional<DateTimeOffset> ParseDateTimeOffset(std::string_view text) {
  const auto p = ParseIso(text);
  if (!p) return std::nullopt;
  DateTimeOffset result{p->reading,
                        p->zone == Zone::None ? LocalOffsetAtLocal(p->reading) : p->offset};
  // Both sides are tested: 0001-01-01T00:00:00+01:00 has a valid reading, but its UTC time falls
  // in the year before.
  if (!InRange(result.local) || !InRange(result.UtcTime())) return std::nullopt;
  return result;
}

}  // namespace platform::json
