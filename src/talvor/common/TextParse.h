#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace talvor {

// A signed 32-bit decimal integer with optional surrounding white space and a
// leading sign; none for anything else or a value out of range.
std::optional<std::int32_t> ParseInt32(std::string_view text);

// "true" or "false" in any letter case, surrounding white space allowed.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace talvor
