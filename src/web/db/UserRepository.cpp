/*
 * Runs fixed SQL on the Users table through the request's unit of work, binding values as named
 * parameters. Reads map rows to entities or plain text, and inserts hand back the id of the new
 * row. Replacing a security stamp or deleting a user also marks that user in the shared change
 * list, after the statement has run, so that open sessions are checked again. The admin lookup
 * additionally joins UserPermissions.
 */
#include "web/db/UserRepository.h"

#include "web/db/GuidListContext.h"
#include "web/db/Permissions.h"
#include "web/db/SqlCommand.h"

namespace web::db {
namespace {

constexpr const char* kSelectAll =
    "SELECT Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, SecurityStamp, CreatedAt, "
    "LastLoginAt "
    "FROM Users ORDER BY Id";
constexpr const char* kSelectById =
    "SELECT Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, SecurityStamp, CreatedAt, "
    "LastLoginAt "
    "FROM Users WHERE Id = @Id";
constexpr const char* kSelectBySubjectId =
    "SELECT Id, SubjectId, Username, AvatarUrl, IsActive, IsSuperuser, SecurityStamp, CreatedAt, "
    "LastLoginAt "
    "FROM Users WHERE SubjectId = @SubjectId";
// RETURNING makes the insert yield the new id as its one result row, so no second statement is
// needed to find it. Columns not listed, SecurityStamp among them, are left to the table's
// definition.
constexpr const char* kInsert =
    "INSERT INTO Users (SubjectId, Username, AvatarUrl, IsSuperuser, LastLoginAt)\r\n"
    "VALUES (@SubjectId, @Username, @AvatarUrl, @IsSuperuser, datetime('now'))\r\n"
    "RETURNING Id;";
// IsSuperuser is not listed here, so a placeholder gets whatever the table gives by default.
constexpr const char* kInsertPlaceholder =
    "INSERT INTO Users (SubjectId, Username, AvatarUrl, LastLoginAt)\r\n"
    "VALUES (@SubjectId, @Username, @AvatarUrl, @LastLoginAt)\r\n"
    "RETURNING Id;";
constexpr const char* kUpdateLogin =
    "UPDATE Users SET Username = @Username, AvatarUrl = @AvatarUrl, LastLoginAt = datetime('now') "
    "WHERE SubjectId = @SubjectId";
constexpr const char* kSelectStamp = "SELECT SecurityStamp FROM Users WHERE Id = @Id";
// SQLite makes the stamp itself: 16 random bytes become 32 upper-case hex digits. The caller
// therefore has to read the row to learn the new value.
constexpr const char* kUpdateStamp =
    "UPDATE Users SET SecurityStamp = hex(randomblob(16)) WHERE Id = @Id";
constexpr const char* kUpdateSuperuser =
    "UPDATE Users SET IsSuperuser = @IsSuperuser WHERE Id = @Id";
// The superuser test is part of the delete, so no change of the flag can slip in between a check
// and the removal.
constexpr const char* kDelete = "DELETE FROM Users WHERE Id = @Id AND IsSuperuser = 0";
// The permission is tested in the join condition, not in WHERE, so a superuser without that grant
// still comes back, with a null p.Permission. The ids arrive as one JSON array, which json_each
// turns into rows.
constexpr const char* kSelectAdmins =
    "SELECT u.SubjectId FROM Users u\r\n"
    "LEFT JOIN UserPermissions p ON p.UserId = u.Id AND p.Permission = @Permission\r\n"
    "WHERE u.SubjectId IN (SELECT value FROM json_each(@Guids))\r\n"
    "AND (u.IsSuperuser = 1 OR p.Permission IS NOT NULL)";
constexpr const char* kSelectAdmin =
    "SELECT u.SubjectId FROM Users u\r\n"
    "LEFT JOIN UserPermissions p ON p.UserId = u.Id AND p.Permission = @Permission\r\n"
    "WHERE u.SubjectId = @SubjectId\r\n"
    "AND (u.IsSuperuser = 1 OR p.Permission IS NOT NULL)";

}  // namespace

std::vector<UserEntity> UserRepository::GetAllAsync() {
  return SqlCommand(unitOfWork_).Query<UserEntity>(kSelectAll);
}

std::optional<UserEntity> UserRepository::GetByIdAsync(std::int64_t id) {
  return SqlCommand(unitOfWork_).QueryFirstOrDefault<UserEntity>(kSelectById, params::IdParams{id});
}

std::optional<UserEntity> UserRepository::GetBySubjectIdAsync(const std::string& subjectId) {
  return SqlCommand(unitOfWork_)
      .QueryFirstOrDefault<UserEntity>(kSelectBySubjectId, params::SubjectIdParams{subjectId});
}

std::int64_t UserRepository::InsertAsync(const std::string& subjectId, const std::string& username,
                                         const std::optional<std::string>& avatarUrl,
                                         bool isSuperuser) {
  return SqlCommand(unitOfWork_)
      .Scalar<std::int64_t>(kInsert,
                            params::UserInsertParams{subjectId, username, avatarUrl, isSuperuser});
}

std::int64_t UserRepository::InsertPlaceholderAsync(const std::string& subjectId,
                                                    const std::string& username,
                                                    const std::optional<std::string>& avatarUrl) {
  return SqlCommand(unitOfWork_)
      .Scalar<std::int64_t>(kInsertPlaceholder, params::UserPlaceholderParams{
                                                    subjectId, username, avatarUrl, MinDbTime()});
}

// The row is found by subject id; an unknown one updates nothing, and the caller is not told,
// since the row count is dropped.
void UserRepository::UpdateLoginAsync(const std::string& subjectId, const std::string& username,
                                      const std::optional<std::string>& avatarUrl) {
  SqlCommand(unitOfWork_)
      .Execute(kUpdateLogin, params::UserLoginParams{subjectId, username, avatarUrl});
}

std::optional<std::string> UserRepository::GetSecurityStampAsync(std::int64_t id) {
  return SqlCommand(unitOfWork_).QueryFirstText(kSelectStamp, params::IdParams{id});
}

// The stamp is read back after the update, because the change list needs the value the database
// generated. For an id without a row the read gives none, which the list records just like a
// removed user.
void UserRepository::UpdateSecurityStampAsync(std::int64_t id) {
  SqlCommand(unitOfWork_).Execute(kUpdateStamp, params::IdParams{id});
  // Read back inside the same transaction, when there is one.
  if (auto* changes = unitOfWork_.ChangedUsers()) changes->Changed(id, GetSecurityStampAsync(id));
}

void UserRepository::UpdateSuperuserAsync(std::int64_t id, bool isSuperuser) {
  SqlCommand(unitOfWork_).Execute(kUpdateSuperuser, params::UserSuperuserParams{id, isSuperuser});
}

// No row is deleted for an unknown id or for a superuser; both return false before the change list
// is touched, so a refused delete leaves the user's sessions alone.
bool UserRepository::DeleteAsync(std::int64_t id) {
  if (SqlCommand(unitOfWork_).Execute(kDelete, params::IdParams{id}) == 0) return false;
  if (auto* changes = unitOfWork_.ChangedUsers()) changes->Changed(id, std::nullopt);
  return true;
}

std::set<std::string> UserRepository::GetAdminSubjectIdsAsync(
    const std::vector<std::string>& subjectIds) {
  std::set<std::string> admins;
  if (subjectIds.empty()) return admins;
  // The ids are split in two: those in `listed` share one query, those in `exact` get a query
  // each. With three listed and two exact ids, three statements run.
  auto parts = GuidListContext::Partition(subjectIds);
  SqlCommand command(unitOfWork_);
  std::vector<std::optional<std::string>> rows;
  if (!parts.listed.empty()) {
    rows = command.QueryText(kSelectAdmins,
                             params::AdminSubjectIdsParams{GuidListContext::Serialize(parts.listed),
                                                           std::string(kUsersManagePermission)});
  }
  for (const auto& subjectId : parts.exact) {
    for (auto& row : command.QueryText(
             kSelectAdmin,
             params::AdminSubjectIdParams{subjectId, std::string(kUsersManagePermission)})) {
      rows.push_back(std::move(row));
    }
  }
  // Null texts are skipped, and the set merges an id that came back more than once.
  for (auto& row : rows) {
    if (row) admins.insert(std::move(*row));
  }
  return admins;
}

}  // namespace web::db
