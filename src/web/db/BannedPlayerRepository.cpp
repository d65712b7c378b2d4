/*
 * Runs the ban lookups and changes on the caller's unit of work, one SQL text per operation. Four
 * statements repeat the same test for an active ban, ExpiresAt null or later than datetime('now');
 * they must change together, or the check of one player, the lists and the count would disagree.
 * The two writes turn their affected row count into a bool.
 */
#include "web/db/BannedPlayerRepository.h"

#include "web/db/GuidListContext.h"
#include "web/db/SqlCommand.h"

namespace web::db {
namespace {

constexpr const char* kIsBanned =
    "SELECT EXISTS(\r\n"
    "SELECT 1 FROM BannedPlayers\r\n"
    "WHERE UserGuid = @UserGuid\r\n"
    "AND (ExpiresAt IS NULL OR ExpiresAt > datetime('now'))\r\n"
    ")";
constexpr const char* kActiveCount =
    "SELECT COUNT(*) FROM BannedPlayers WHERE ExpiresAt IS NULL OR ExpiresAt > datetime('now')";
// The whole list is bound as one JSON array and json_each makes a row of each element, so the SQL
// text stays the same for any list length.
constexpr const char* kActiveGuids =
    "SELECT UserGuid FROM BannedPlayers\r\n"
    "WHERE UserGuid IN (SELECT value FROM json_each(@Guids)) AND (ExpiresAt IS NULL OR ExpiresAt > "
    "datetime('now'))";
constexpr const char* kAllActiveGuids =
    "SELECT UserGuid FROM BannedPlayers WHERE ExpiresAt IS NULL OR ExpiresAt > datetime('now')";
// ON CONFLICT(UserGuid) needs a unique index or primary key on that column, or SQLite rejects the
// statement. A first ban names no BannedAt, so the column's default applies.
constexpr const char* kBan =
    "INSERT INTO BannedPlayers (UserGuid, BannedByUserId, Reason, ExpiresAt)\r\n"
    "VALUES (@UserGuid, @BannedByUserId, @Reason, @ExpiresAt)\r\n"
    "ON CONFLICT(UserGuid) DO UPDATE SET\r\n"
    "BannedAt = datetime('now'),\r\n"
    "BannedByUserId = @BannedByUserId,\r\n"
    "Reason = @Reason,\r\n"
    "ExpiresAt = @ExpiresAt";
constexpr const char* kUnban = "DELETE FROM BannedPlayers WHERE UserGuid = @UserGuid";

}  // namespace

bool BannedPlayerRepository::IsBannedAsync(const std::string& userGuid) {
  return SqlCommand(unitOfWork_).Scalar<bool>(kIsBanned, params::UserGuidParams{userGuid});
}

std::int32_t BannedPlayerRepository::GetActiveCountAsync() {
  return SqlCommand(unitOfWork_).Scalar<std::int32_t>(kActiveCount);
}

std::set<std::string> BannedPlayerRepository::GetActiveGuidsAsync(
    const std::vector<std::string>& userGuids) {
  // The callback applies the same expiry test to a single player.
  return GuidListContext::Find(unitOfWork_, kActiveGuids, userGuids,
                               [this](const std::string& guid) { return IsBannedAsync(guid); });
}

std::set<std::string> BannedPlayerRepository::GetAllActiveGuidsAsync() {
  return GuidListContext::ToSet(SqlCommand(unitOfWork_).QueryText(kAllActiveGuids));
}

bool BannedPlayerRepository::BanAsync(const std::string& userGuid,
                                      std::optional<std::int64_t> bannedByUserId,
                                      const std::optional<std::string>& reason,
                                      std::optional<DbTime> expiresAt) {
  return SqlCommand(unitOfWork_)
             .Execute(kBan, params::BanParams{userGuid, bannedByUserId, reason, expiresAt}) > 0;
}

// True also when the deleted row had already expired.
bool BannedPlayerRepository::UnbanAsync(const std::string& userGuid) {
  return SqlCommand(unitOfWork_).Execute(kUnban, params::UserGuidParams{userGuid}) > 0;
}

}  // namespace web::db
