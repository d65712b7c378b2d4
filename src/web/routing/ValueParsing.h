#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/Guid.h"
#include "platform/json/TokenReader.h"

namespace web::routing {

// Culture-independent parsers for route and query texts. Each gives none for
// a text it does not accept; none of them throws.

// Optional blanks around, an optional sign, decimal digits, within 32 bits.
std::optional<std::int32_t> ParseInt32(std::string_view text);
// "true"/"false" in any case; blanks and NUL characters around are ignored.
std::optional<bool> ParseBoolean(std::string_view text);
// The usual GUID text forms, blanks around allowed.
std::optional<platform::io::Guid> ParseGuid(std::string_view text);
// A number (after leading blanks, starting with a digit or a sign) taken as
// is, or member names in exact case separated by commas, or-ed together.
std::optional<std::int64_t> ParseEnumeration(std::string_view text,
                                             std::span<const platform::json::EnumName> members);

// A value source's texts as one: none for no entry, the entry itself for one,
// the non-empty ones joined with "," for several.
std::optional<std::string> JoinValues(const std::vector<std::string>& values);

}  // namespace web::routing
