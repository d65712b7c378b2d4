/*
 * Decides whether a request's Transfer-Encoding can be served by walking every comma-separated
 * item across all field values. An unknown coding ends the walk with 501; the remaining conditions
 * are judged together once all items are counted.
 */
#include "platform/http/TransferEncoding.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <string>

namespace platform::http {
namespace {

// The codings registered for HTTP; any other name is not understood at all.
constexpr std::array<std::string_view, 7> kKnownCodings = {
    "chunked", "compress", "deflate", "gzip", "identity", "x-compress", "x-gzip"};

// Strips only spaces and tabs, and returns a view into the caller's text.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

int TransferEncodingRefusal(unsigned version, std::span<const std::string_view> values,
                            bool hasContentLength) {
  if (values.empty()) return 0;
  std::size_t codings = 0;
  bool loneChunked = false;
  for (std::string_view value : values) {
    while (true) {
      const auto comma = value.find(',');
      const std::string_view item = Trim(value.substr(0, comma));
      // Empty items, as in "chunked,,", are not counted. A value holding only commas leaves the
      // count at 0 and ends in 400.
      if (!item.empty()) {
        ++codings;
        const auto semicolon = item.find(';');
        const std::string name = Lower(Trim(item.substr(0, semicolon)));
        if (std::find(kKnownCodings.begin(), kKnownCodings.end(), name) == kKnownCodings.end())
          return 501;
        // Describes the latest item only, so it is meaningful together with a count of 1. "gzip,
        // chunked" sets it but counts 2 and gets 400; "chunked;x=1" is a known name but its
        // parameter clears it.
        loneChunked = name == "chunked" && semicolon == std::string_view::npos;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (version != 11 || codings != 1 || !loneChunked || hasContentLength) return 400;
  return 0;
}

}  // namespace platform::http
