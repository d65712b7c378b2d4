#pragma once

#include <chrono>
#include <string_view>

namespace relay::agones {

// Reads "YYYY-MM-DD", optionally followed by "T" or a space and "hh:mm[:ss[.fraction]]", and
// an offset "Z", "+hh:mm", "-hh:mm" or "+hhmm". A text without offset is local time. Surrounding
// white space is ignored. Throws std::invalid_argument for anything else.
std::chrono::system_clock::time_point ParseDateTimeOffset(std::string_view text);

}  // namespace relay::agones
