#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::io {

// Texts from settings, routes and queries, read the same way whatever the
// process locale: blanks, letters and digits are ASCII only.

// Space, tab, line feed, vertical tab, form feed or carriage return.
bool IsBlank(char c);
// The text without blanks at either end.
std::string_view TrimBlanks(std::string_view text);
// The text without blanks or NUL characters at either end.
std::string_view TrimBlanksAndNul(std::string_view text);

// The value of an ASCII hexadecimal digit (either letter case), -1 for any
// other byte.
int HexDigitValue(char c);

// Equal but for the case of the letters A to Z; any other byte equals only
// itself.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Blanks around, an optional sign, then decimal digits only, within the signed
// 32-bit range; none for anything else.
std::optional<std::int32_t> ParseTrimmedInt32(std::string_view text);

// "true" or "false" in any letter case, exactly (the caller trims as its own
// rule says); none for anything else.
std::optional<bool> ParseTrueFalse(std::string_view text);

}  // namespace platform::io
