#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace relay {

// One stored log record of the admin panel.
struct LogEntry {
  std::chrono::system_clock::time_point Timestamp{};
  // The local UTC offset in effect at Timestamp, in minutes.
  std::int32_t UtcOffsetMinutes = 0;
  std::string Level;  // "DBG", "INF", "WRN", "ERR" or "FTL"
  std::string Message;
  std::optional<std::string> Exception;
  std::optional<std::string> SourceContext;

  // Equal when the timestamps denote the same instant and every text is
  // equal byte for byte.
  friend bool operator==(const LogEntry& a, const LogEntry& b);

  // "LogEntry { Timestamp = 12/15/2026 21:47:07 +01:00, Level = INF, Message
  // = ..., Exception = , SourceContext = RelayServer }"
  std::string ToString() const;
};

// The timestamp as local date and time with its offset, e.g.
// "2026-12-15T21:47:07.1230000+01:00" (what the web stream writes).
std::string FormatTimestampIso8601(const LogEntry& entry);

// The local offset at `time`, in minutes east of UTC.
std::int32_t LocalUtcOffsetMinutes(std::chrono::system_clock::time_point time);

}  // namespace relay

template <>
struct std::hash<relay::LogEntry> {
  std::size_t operator()(const relay::LogEntry& e) const noexcept;
};
