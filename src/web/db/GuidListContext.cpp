#include "web/db/GuidListContext.h"

#include <stdexcept>

#include <fmt/format.h>

namespace web::db {
namespace {

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\0') {
      throw std::invalid_argument("A GUID text holding a NUL cannot be passed as a JSON list");
    }
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string GuidListContext::Serialize(const std::vector<std::string>& guids) {
  std::string out = "[";
  bool first = true;
  for (const auto& guid : guids) {
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, guid);
  }
  out += ']';
  return out;
}

GuidListContext::Parts GuidListContext::Partition(const std::vector<std::string>& guids) {
  Parts parts;
  for (const auto& guid : guids) {
    (guid.find('\0') == std::string::npos ? parts.listed : parts.exact).push_back(guid);
  }
  return parts;
}

}  // namespace web::db
