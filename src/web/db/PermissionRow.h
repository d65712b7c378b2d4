#pragma once

#include <cstdint>
#include <string>

#include <boost/describe/class.hpp>

namespace web::db {

// One grouped row of the permission listing: a user and its permission names
// joined by "|".
struct PermissionRow {
  std::int64_t UserId = 0;
  std::string Permission;

  // "PermissionRow { UserId = 1, Permission = users.manage }"
  std::string ToString() const;
  friend bool operator==(const PermissionRow&, const PermissionRow&) = default;
};
BOOST_DESCRIBE_STRUCT(PermissionRow, (), (UserId, Permission))

}  // namespace web::db
