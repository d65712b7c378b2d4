#pragma once

#include <string>
#include <vector>

namespace web::db {

// Writes a list of GUID texts as the one compact JSON array that every query
// over a set of players binds and reads back with json_each:
// ["a","b"] with no spaces, elements in the given order.
class GuidListContext {
 public:
  static std::string Serialize(const std::vector<std::string>& guids);
};

}  // namespace web::db
