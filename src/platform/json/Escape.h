#pragma once

#include <string>
#include <string_view>

namespace platform::json {

// Appends `utf8` as the inside of a JSON string (no quotes) with HTML-safe
// escaping: printable ASCII as is except " \ < > & ' + and `, the short escapes
// \b \t \n \f \r and \\, and everything else (other controls, DEL, every
// non-ASCII character) as \uXXXX with upper-case hex, one escape per UTF-16
// code unit. Ill-formed UTF-8 is written as \uFFFD, one per bad byte run.
void AppendEscaped(std::string& out, std::string_view utf8);

// AppendEscaped with the surrounding double quotes.
void AppendQuoted(std::string& out, std::string_view utf8);

}  // namespace platform::json
