/*
 * Formats a permission row as text, without quoting or escaping the name.
 */
#include "web/db/PermissionRow.h"

#include <fmt/format.h>

namespace web::db {

std::string PermissionRow::ToString() const {
  return fmt::format("PermissionRow {{ UserId = {}, Permission = {} }}", UserId, Permission);
}

}  // namespace web::db
