#pragma once

#include <string_view>

namespace web::db {

// The permission that makes a user an administrator (beside the superuser flag).
inline constexpr std::string_view kUsersManagePermission = "users.manage";

}  // namespace web::db
