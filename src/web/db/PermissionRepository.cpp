/*
 * Reads and writes user permissions with SQL commands run on the caller's unit of work, holding no
 * state beyond that reference. Reads turn rows into a list of names or a map keyed by user; writes
 * either replace a user's whole set or add a single name.
 */
#include "web/db/PermissionRepository.h"

#include <set>

#include "web/db/PermissionRow.h"
#include "web/db/Permissions.h"
#include "web/db/SqlCommand.h"

namespace web::db {
namespace {

constexpr const char* kSelectForUser =
    "SELECT Permission FROM UserPermissions WHERE UserId = @UserId";
// One row per grant rather than a "|"-joined group: a name holding "|" (or any
// other byte) then comes back exactly as stored.
constexpr const char* kSelectAll = "SELECT UserId, Permission FROM UserPermissions ORDER BY UserId";
// EXISTS needs only one row from either half, so UNION ALL is enough and duplicates do not matter.
constexpr const char* kHasAnyAdmin =
    "SELECT EXISTS(\r\n"
    "SELECT 1 FROM Users WHERE IsSuperuser = 1\r\n"
    "UNION ALL\r\n"
    "SELECT 1 FROM UserPermissions WHERE Permission = @Permission\r\n"
    ")";
constexpr const char* kDeleteForUser = "DELETE FROM UserPermissions WHERE UserId = @UserId";
constexpr const char* kInsert =
    "INSERT INTO UserPermissions (UserId, Permission) VALUES (@UserId, @Permission)";
// IGNORE skips a row only where a table constraint would refuse it, so dropping a repeated grant
// relies on a uniqueness rule in the table.
constexpr const char* kInsertOrIgnore =
    "INSERT OR IGNORE INTO UserPermissions (UserId, Permission) VALUES (@UserId, @Permission)";

}  // namespace

std::vector<std::string> PermissionRepository::GetPermissionsAsync(std::int64_t userId) {
  auto rows = SqlCommand(unitOfWork_).QueryText(kSelectForUser, params::UserIdParams{userId});
  std::vector<std::string> names;
  names.reserve(rows.size());
  // A NULL permission becomes an empty string, so the result keeps one entry per row.
  for (auto& row : rows) names.push_back(row.value_or(std::string{}));
  return names;
}

std::map<std::int64_t, std::vector<std::string>>
PermissionRepository::GetAllPermissionsGroupedAsync() {
  std::map<std::int64_t, std::vector<std::string>> grouped;
  for (auto& row : SqlCommand(unitOfWork_).Query<PermissionRow>(kSelectAll)) {
    // A user's list is created at its first row, so users without a grant have no entry.
    grouped[row.UserId].push_back(std::move(row.Permission));
  }
  return grouped;
}

bool PermissionRepository::HasAnyAdminAsync() {
  return SqlCommand(unitOfWork_)
      .Scalar<bool>(kHasAnyAdmin, params::PermissionParams{std::string(kUsersManagePermission)});
}

void PermissionRepository::SetPermissionsAsync(std::int64_t userId,
                                               const std::vector<std::string>& permissions) {
  SqlCommand command(unitOfWork_);
  // The delete has to come first, or it would remove the new rows too.
  command.Execute(kDeleteForUser, params::UserIdParams{userId});
  std::set<std::string> seen;
  std::vector<params::UserPermissionParams> records;
  for (const auto& permission : permissions) {
    // Insert reports false for a repeat: a, b, a gives two records, in order of first appearance.
    if (seen.insert(permission).second) records.push_back({userId, permission});
  }
  command.ExecuteMany(kInsert, records);
}

void PermissionRepository::AddPermissionAsync(std::int64_t userId, const std::string& permission) {
  SqlCommand(unitOfWork_)
      .Execute(kInsertOrIgnore, params::UserPermissionParams{userId, permission});
}

}  // namespace web::db
