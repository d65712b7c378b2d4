#include "talvor/common/TextParse.h"

#include "platform/io/TextParsing.h"

namespace talvor {

std::optional<std::int32_t> ParseInt32(std::string_view text) {
  return platform::io::ParseTrimmedInt32(text);
}

std::optional<bool> ParseBool(std::string_view text) {
  // NUL characters are not trimmed here, unlike the web layer's route values.
  return platform::io::ParseTrueFalse(platform::io::TrimBlanks(text));
}

}  // namespace talvor
