#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

namespace web::db {

// A date and time as the database holds it: a clock reading in ticks of 100 ns
// (seven fraction digits), without a zone. Callers pass UTC readings.
using DbTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using DbTime = std::chrono::time_point<std::chrono::system_clock, DbTicks>;

// 0001-01-01 00:00:00, the value of a login time that never happened.
DbTime MinDbTime();

DbTime ToDbTime(std::chrono::system_clock::time_point t);

// "yyyy-MM-dd HH:mm:ss" followed by up to seven fraction digits, trailing zeros
// dropped, with no point when the fraction is zero. Years outside 1..9999 throw.
std::string FormatDbTime(DbTime t);

// Reads "yyyy-MM-dd HH:mm:ss[.f...]", also with "T" between date and time, a
// date alone, and an optional "Z" or "+hh:mm"/"-hh:mm" (converted to UTC).
// Anything else gives nullopt.
std::optional<DbTime> ParseDbTime(std::string_view text);

// The local reading of `t` (the process's time zone) in the same text form.
std::string FormatLocalDbTime(std::chrono::system_clock::time_point t);

}  // namespace web::db
