#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/db/UnitOfWork.h"

namespace web::db {

// Writes a list of GUID texts as the one compact JSON array that every query
// over a set of players binds and reads back with json_each:
// ["a","b"] with no spaces, elements in the given order.
//
// SQLite's JSON reader ends a string at an escaped NUL, so a text holding a NUL
// cannot travel this way without matching a shorter text; Serialize refuses it
// (std::invalid_argument), and the set queries look such texts up one by one.
class GuidListContext {
 public:
  static std::string Serialize(const std::vector<std::string>& guids);

  struct Parts {
    std::vector<std::string> listed;  // safe to pass as one JSON array
    std::vector<std::string> exact;   // holding a NUL: compare one by one
  };
  static Parts Partition(const std::vector<std::string>& guids);

  // Which of `guids` a set query finds: the JSON-safe ones through `listQuery`
  // (binding @Guids, one UserGuid column), the rest through `exactMatch`.
  static std::set<std::string> Find(IUnitOfWork& unitOfWork, const char* listQuery,
                                    const std::vector<std::string>& guids,
                                    const std::function<bool(const std::string&)>& exactMatch);

  // The non-null texts of a one-column query.
  static std::set<std::string> ToSet(std::vector<std::optional<std::string>> rows);
};

}  // namespace web::db
