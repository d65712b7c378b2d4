#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

namespace platform::json {

// 100-nanosecond units: the resolution of the contract's date texts (at most
// seven fraction digits).
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using CalendarTime = std::chrono::sys_time<Ticks>;

// Which clock a DateTime's reading belongs to. Values read back from the
// database carry no zone and are Unspecified; they are written without "Z" or
// an offset.
enum class DateTimeKind : std::uint8_t { Unspecified, Utc, Local };

// A calendar date and time of day, 0001-01-01 to 9999-12-31, to 100 ns.
// `value` is the clock reading itself (for Local the local wall clock), kept in
// a sys_time only for its calendar arithmetic.
struct DateTime {
  CalendarTime value{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  DateTimeKind kind = DateTimeKind::Unspecified;

  // 0001-01-01T00:00:00, unspecified kind.
  static DateTime MinValue() { return {}; }
  static DateTime FromUtc(std::chrono::system_clock::time_point utc);
  static DateTime Unspecified(CalendarTime reading) { return {reading, DateTimeKind::Unspecified}; }

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// A clock reading together with its offset from UTC.
struct DateTimeOffset {
  CalendarTime local{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  std::chrono::minutes offset{0};

  static DateTimeOffset FromUtc(std::chrono::system_clock::time_point utc,
                                std::chrono::minutes offset = std::chrono::minutes{0});
  CalendarTime UtcTime() const { return local - offset; }

  friend bool operator==(const DateTimeOffset&, const DateTimeOffset&) = default;
};

// yyyy-MM-ddTHH:mm:ss[.fffffff] with trailing fraction zeros dropped, then "Z"
// (UTC), the local offset at that reading (Local) or nothing (Unspecified).
void AppendIso(std::string& out, const DateTime& value);
// The same form, always followed by the offset (+00:00 for zero).
void AppendIso(std::string& out, const DateTimeOffset& value);
std::string ToIsoString(const DateTime& value);
std::string ToIsoString(const DateTimeOffset& value);

// A date alone, or a date, "T", hours and minutes with optional seconds and an
// optional fraction, optionally followed by "Z" or +hh:mm / -hh:mm. "Z" gives
// UTC; an offset is converted to local time; neither gives Unspecified.
std::optional<DateTime> ParseDateTime(std::string_view text);
// The same texts; "Z" is offset zero and a text without offset takes the
// local offset of that reading.
std::optional<DateTimeOffset> ParseDateTimeOffset(std::string_view text);

// Offset of the machine's zone from UTC at a UTC instant, and for a local wall
// clock reading.
std::chrono::minutes LocalOffsetAtUtc(CalendarTime utc);
std::chrono::minutes LocalOffsetAtLocal(CalendarTime localReading);

}  // namespace platform::json
