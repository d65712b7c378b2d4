/*
 * Answers and changes whitelist membership with single SQL statements run through the request's
 * unit of work. Lookups of many GUIDs go through GuidListContext, while adding and removing derive
 * their result from the number of rows changed.
 */
#include "web/db/WhitelistedPlayerRepository.h"

#include "web/db/GuidListContext.h"
#include "web/db/SqlCommand.h"

namespace web::db {
namespace {

// EXISTS yields one row holding 0 or 1, so the scalar read has a value for unlisted players too.
constexpr const char* kIsWhitelisted =
    "SELECT EXISTS(SELECT 1 FROM WhitelistedPlayers WHERE UserGuid = @UserGuid)";
constexpr const char* kCount = "SELECT COUNT(*) FROM WhitelistedPlayers";
constexpr const char* kGuids =
    "SELECT UserGuid FROM WhitelistedPlayers\r\n"
    "WHERE UserGuid IN (SELECT value FROM json_each(@Guids))";
constexpr const char* kAllGuids = "SELECT UserGuid FROM WhitelistedPlayers";
// Only a clash on UserGuid is passed over; other constraint errors still surface. Adding the same
// GUID twice changes one row, then none, so AddAsync returns true, then false.
constexpr const char* kAdd =
    "INSERT INTO WhitelistedPlayers (UserGuid, AddedByUserId, Notes)\r\n"
    "VALUES (@UserGuid, @AddedByUserId, @Notes)\r\n"
    "ON CONFLICT(UserGuid) DO NOTHING";
constexpr const char* kRemove = "DELETE FROM WhitelistedPlayers WHERE UserGuid = @UserGuid";

}  // namespace

bool WhitelistedPlayerRepository::IsWhitelistedAsync(const std::string& userGuid) {
  return SqlCommand(unitOfWork_).Scalar<bool>(kIsWhitelisted, params::UserGuidParams{userGuid});
}

std::int32_t WhitelistedPlayerRepository::GetCountAsync() {
  return SqlCommand(unitOfWork_).Scalar<std::int32_t>(kCount);
}

std::set<std::string> WhitelistedPlayerRepository::GetGuidsAsync(
    const std::vector<std::string>& userGuids) {
  // The helper gets both the list query and a single-GUID check, so it can test a GUID on its own.
  return GuidListContext::Find(unitOfWork_, kGuids, userGuids, [this](const std::string& guid) {
    return IsWhitelistedAsync(guid);
  });
}

std::set<std::string> WhitelistedPlayerRepository::GetAllGuidsAsync() {
  return GuidListContext::ToSet(SqlCommand(unitOfWork_).QueryText(kAllGuids));
}

bool WhitelistedPlayerRepository::AddAsync(const std::string& userGuid,
                                           std::optional<std::int64_t> addedByUserId,
                                           const std::optional<std::string>& notes) {
  return SqlCommand(unitOfWork_)
             .Execute(kAdd, params::WhitelistAddParams{userGuid, addedByUserId, notes}) > 0;
}

bool WhitelistedPlayerRepository::RemoveAsync(const std::string& userGuid) {
  return SqlCommand(unitOfWork_).Execute(kRemove, params::UserGuidParams{userGuid}) > 0;
}

}  // namespace web::db
