/*
 * Finds which of a list of GUID texts a query returns, sending them as one bound JSON parameter
 * instead of running one query per text. Find splits the input with Partition, serializes the
 * listed part for the query, asks the callback about each remaining text, and merges both answers
 * into one set. Nothing is kept between calls.
 */
#include "web/db/GuidListContext.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "web/db/SqlCommand.h"

namespace web::db {
namespace {

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative and
    // would be escaped as a control character.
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

std::set<std::string> GuidListContext::Find(
    IUnitOfWork& unitOfWork, const char* listQuery, const std::vector<std::string>& guids,
    const std::function<bool(const std::string&)>& exactMatch) {
  // An empty list runs neither the query nor the callback.
  if (guids.empty()) return {};
  auto parts = Partition(guids);
  std::set<std::string> found;
  if (!parts.listed.empty()) {
    found = ToSet(
        SqlCommand(unitOfWork).QueryText(listQuery, params::GuidsParams{Serialize(parts.listed)}));
  }
  for (const auto& guid : parts.exact) {
    if (exactMatch(guid)) found.insert(guid);
  }
  return found;
}

std::set<std::string> GuidListContext::ToSet(std::vector<std::optional<std::string>> rows) {
  std::set<std::string> out;
  for (auto& row : rows) {
    if (row) out.insert(std::move(*row));
  }
  return out;
}

}  // namespace web::db
