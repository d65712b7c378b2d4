/*
 * Renders log entries as text and compares and hashes them. The UTC offset is looked up for a
 * given instant and then carried in the entry, so both text forms show the local time of that
 * moment without consulting the time zone again. Equality and hashing use the same fields and must
 * change together.
 */
#include "relay/logging/LogEntry.h"

#include <ctime>
#include <functional>

#include <fmt/format.h>

namespace relay {
namespace {

std::tm LocalTm(std::chrono::system_clock::time_point time, std::int32_t offsetMinutes) {
  // Shifting the instant first lets gmtime_r yield local fields: 20:47 UTC with offset 60 reads
  // 21:47.
  const auto shifted = time + std::chrono::minutes(offsetMinutes);
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(shifted));
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

std::string Offset(std::int32_t minutes) {
  const char sign = minutes < 0 ? '-' : '+';
  // The sign is split off first because / and % keep it: -90 gives "-01:30".
  const int m = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60);
}

// Whole seconds floor toward minus infinity, so fractions are never negative.
std::int64_t SubSecondTicks(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  // Counts 100 ns units to fill the seven fraction digits: 123 ms gives 1230000.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count() / 100;
}

}  // namespace

bool operator==(const LogEntry& a, const LogEntry& b) {
  // UtcOffsetMinutes is left out, so one instant recorded under two offsets still compares equal.
  return a.Timestamp == b.Timestamp && a.Level == b.Level && a.Message == b.Message &&
         a.Exception == b.Exception && a.SourceContext == b.SourceContext;
}

std::string LogEntry::ToString() const {
  const std::tm tm = LocalTm(Timestamp, UtcOffsetMinutes);
  return fmt::format(
      "LogEntry {{ Timestamp = {:02}/{:02}/{:04} {:02}:{:02}:{:02} {}, Level = {}, Message = {}, "
      "Exception = {}, SourceContext = {} }}",
      tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
      Offset(UtcOffsetMinutes), Level, Message, Exception.value_or(""), SourceContext.value_or(""));
}

std::string FormatTimestampIso8601(const LogEntry& entry) {
  const std::tm tm = LocalTm(entry.Timestamp, entry.UtcOffsetMinutes);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     SubSecondTicks(entry.Timestamp), Offset(entry.UtcOffsetMinutes));
}

std::int32_t LocalUtcOffsetMinutes(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff is in seconds, so 3600 gives 60.
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

}  // namespace relay

std::size_t std::hash<relay::LogEntry>::operator()(const relay::LogEntry& e) const noexcept {
  std::size_t h = std::hash<std::int64_t>()(e.Timestamp.time_since_epoch().count());
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>()(e.Level));
  mix(std::hash<std::string>()(e.Message));
  // An absent text mixes in a fixed constant, a different one for each field.
  mix(e.Exception ? std::hash<std::string>()(*e.Exception) : 0x51ed27u);
  mix(e.SourceContext ? std::hash<std::string>()(*e.SourceContext) : 0x2545f491u);
  return h;
}
