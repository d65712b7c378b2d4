#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// How member names appear in the text. CamelCase is the web API's form
// ("whitelistEnforced"); Declared keeps the declared name ("Code"). A member
// with a fixed JSON name of its own uses that name in both.
enum class Naming : std::uint8_t { CamelCase, Declared };

// The camel-case rule: the first letter is lower-cased, and so is a longer
// leading run of capitals except its last one when a lower-case letter
// follows ("Id" -> "id", "Md5Hash" -> "md5Hash", "URLValue" -> "urlValue").
std::string ToCamelCase(std::string_view name);

// ASCII letters compared without regard to case; other bytes exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// A member's fixed JSON name, listed by a record in `JsonNames`.
struct NameOverride {
  std::string_view member;
  std::string_view json;
};

}  // namespace platform::json
