#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "web/db/DbTime.h"

// The parameter records of the repositories' statements. Each member binds to
// the statement parameter "@" + its name, in declaration order; the binder
// refuses a record whose members and the statement's parameters differ.
namespace web::db::params {

struct UserGuidParams {
  std::string UserGuid;
};
BOOST_DESCRIBE_STRUCT(UserGuidParams, (), (UserGuid))

struct GuidsParams {
  std::string Guids;
};
BOOST_DESCRIBE_STRUCT(GuidsParams, (), (Guids))

struct BanParams {
  std::string UserGuid;
  std::optional<std::int64_t> BannedByUserId;
  std::optional<std::string> Reason;
  std::optional<DbTime> ExpiresAt;
};
BOOST_DESCRIBE_STRUCT(BanParams, (), (UserGuid, BannedByUserId, Reason, ExpiresAt))

// `Needle` is set instead of `Search` when the search text holds a NUL: SQLite's
// LIKE stops reading at a NUL, so that search is matched with instr() instead.
struct GamePlayerFilterParams {
  std::optional<std::string> Search;
  std::optional<std::string> Needle;
  std::optional<DbTime> ActiveSince;
  std::optional<std::string> UserGuidsJson;
  std::int32_t Limit = 0;
  std::int32_t Offset = 0;
};
BOOST_DESCRIBE_STRUCT(GamePlayerFilterParams, (),
                      (Search, Needle, ActiveSince, UserGuidsJson, Limit, Offset))

struct GamePlayerUpsertParams {
  std::string UserGuid;
  std::optional<std::string> Nickname;
  std::optional<std::string> AvatarUrl;
};
BOOST_DESCRIBE_STRUCT(GamePlayerUpsertParams, (), (UserGuid, Nickname, AvatarUrl))

struct WhitelistAddParams {
  std::string UserGuid;
  std::optional<std::int64_t> AddedByUserId;
  std::optional<std::string> Notes;
};
BOOST_DESCRIBE_STRUCT(WhitelistAddParams, (), (UserGuid, AddedByUserId, Notes))

struct SettingKeyParams {
  std::string Key;
};
BOOST_DESCRIBE_STRUCT(SettingKeyParams, (), (Key))

struct SettingValueParams {
  std::string Key;
  std::string Value;
};
BOOST_DESCRIBE_STRUCT(SettingValueParams, (), (Key, Value))

struct UserIdParams {
  std::int64_t UserId = 0;
};
BOOST_DESCRIBE_STRUCT(UserIdParams, (), (UserId))

struct UserPermissionParams {
  std::int64_t UserId = 0;
  std::string Permission;
};
BOOST_DESCRIBE_STRUCT(UserPermissionParams, (), (UserId, Permission))

struct PermissionParams {
  std::string Permission;
};
BOOST_DESCRIBE_STRUCT(PermissionParams, (), (Permission))

struct IdParams {
  std::int64_t Id = 0;
};
BOOST_DESCRIBE_STRUCT(IdParams, (), (Id))

struct SubjectIdParams {
  std::string SubjectId;
};
BOOST_DESCRIBE_STRUCT(SubjectIdParams, (), (SubjectId))

struct UserInsertParams {
  std::string SubjectId;
  std::string Username;
  std::optional<std::string> AvatarUrl;
  bool IsSuperuser = false;
};
BOOST_DESCRIBE_STRUCT(UserInsertParams, (), (SubjectId, Username, AvatarUrl, IsSuperuser))

struct UserPlaceholderParams {
  std::string SubjectId;
  std::string Username;
  std::optional<std::string> AvatarUrl;
  DbTime LastLoginAt{};
};
BOOST_DESCRIBE_STRUCT(UserPlaceholderParams, (), (SubjectId, Username, AvatarUrl, LastLoginAt))

struct UserLoginParams {
  std::string SubjectId;
  std::string Username;
  std::optional<std::string> AvatarUrl;
};
BOOST_DESCRIBE_STRUCT(UserLoginParams, (), (SubjectId, Username, AvatarUrl))

struct UserSuperuserParams {
  std::int64_t Id = 0;
  bool IsSuperuser = false;
};
BOOST_DESCRIBE_STRUCT(UserSuperuserParams, (), (Id, IsSuperuser))

struct AdminSubjectIdsParams {
  std::string Guids;
  std::string Permission;
};
BOOST_DESCRIBE_STRUCT(AdminSubjectIdsParams, (), (Guids, Permission))

// The one-by-one form of AdminSubjectIdsParams, for texts that cannot travel in
// a JSON list.
struct AdminSubjectIdParams {
  std::string SubjectId;
  std::string Permission;
};
BOOST_DESCRIBE_STRUCT(AdminSubjectIdParams, (), (SubjectId, Permission))

// For statements without parameters.
struct NoParams {};
BOOST_DESCRIBE_STRUCT(NoParams, (), ())

}  // namespace web::db::params
