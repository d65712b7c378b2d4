#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "web/db/DbTime.h"

namespace web::db {

// One row of Users. Times are UTC readings without a zone.
struct UserEntity {
  std::int64_t Id = 0;
  std::string SubjectId;  // lower-case hyphenated GUID
  std::string Username;
  std::optional<std::string> AvatarUrl;
  bool IsActive = true;
  bool IsSuperuser = false;
  std::string SecurityStamp;  // 32 upper-case hex digits
  DbTime CreatedAt{};
  DbTime LastLoginAt{};  // MinDbTime() for a placeholder that never signed in

  friend bool operator==(const UserEntity&, const UserEntity&) = default;
};
BOOST_DESCRIBE_STRUCT(UserEntity, (),
                      (Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, SecurityStamp,
                       CreatedAt, LastLoginAt))

}  // namespace web::db
