/*
 * Reads and writes the GamePlayers table through fixed SQL texts. Each repository call builds a
 * SqlCommand on the shared unit of work, binds a parameter record and returns the result directly.
 * The listing chooses one of eight prepared texts by sort key and direction, so caller input
 * reaches SQL only as bound values. Both write calls are single insert-or-update statements that
 * differ only in how they treat the join count and the last join time.
 */
#include "web/db/GamePlayerRepository.h"

#include <array>

#include <sqlite3.h>

#include "web/db/SqlCommand.h"

namespace web::db {
namespace {

constexpr const char* kCount = "SELECT COUNT(*) FROM GamePlayers";
constexpr const char* kSelectByGuid =
    "SELECT Id, UserGuid, Nickname, AvatarUrl, FirstSeenAt, LastJoinedAt, JoinCount FROM "
    "GamePlayers "
    "WHERE UserGuid = @UserGuid";
// The conflict target needs a unique index on UserGuid. A new row names no JoinCount or times, so
// these come from the table's column defaults. On a known row COALESCE keeps the stored value for
// a NULL parameter, while an empty text replaces it.
constexpr const char* kUpsert =
    "INSERT INTO GamePlayers (UserGuid, Nickname, AvatarUrl)\r\n"
    "VALUES (@UserGuid, @Nickname, @AvatarUrl)\r\n"
    "ON CONFLICT(UserGuid) DO UPDATE SET\r\n"
    "Nickname = COALESCE(@Nickname, GamePlayers.Nickname),\r\n"
    "AvatarUrl = COALESCE(@AvatarUrl, GamePlayers.AvatarUrl),\r\n"
    "LastJoinedAt = datetime('now'),\r\n"
    "JoinCount = GamePlayers.JoinCount + 1";
// The explicit 0 overrides the column default, so a player first seen here reaches JoinCount 1 at
// the first kUpsert. The update part leaves LastJoinedAt and JoinCount alone.
constexpr const char* kRegisterSeen =
    "INSERT INTO GamePlayers (UserGuid, Nickname, AvatarUrl, JoinCount)\r\n"
    "VALUES (@UserGuid, @Nickname, @AvatarUrl, 0)\r\n"
    "ON CONFLICT(UserGuid) DO UPDATE SET\r\n"
    "Nickname = COALESCE(@Nickname, GamePlayers.Nickname),\r\n"
    "AvatarUrl = COALESCE(@AvatarUrl, GamePlayers.AvatarUrl)";

// SQLite's LIKE reads its operands only up to a NUL and refuses patterns over
// its length limit, so such a search is bound as @Needle instead and matched
// with instr() over lower() (both read the whole text, and both fold ASCII
// letters only, as LIKE does).
#define RELAY_PLAYER_FILTER                                                                       \
  "SELECT Id, UserGuid, Nickname, AvatarUrl, FirstSeenAt, LastJoinedAt, JoinCount FROM "          \
  "GamePlayers "                                                                                  \
  "WHERE (@Search IS NULL AND @Needle IS NULL OR Nickname LIKE @Search ESCAPE '\\' "              \
  "OR UserGuid LIKE @Search ESCAPE '\\' "                                                         \
  "OR instr(lower(Nickname), lower(@Needle)) > 0 OR instr(lower(UserGuid), lower(@Needle)) > 0) " \
  "AND (@ActiveSince IS NULL OR LastJoinedAt >= @ActiveSince) "                                   \
  "AND (@UserGuidsJson IS NULL OR UserGuid IN (SELECT value FROM json_each(@UserGuidsJson)))"
// A macro because only adjacent literals are joined at compile time; a constexpr pointer could not
// be pasted into the array entries.
#define RELAY_PLAYER_PAGE " LIMIT @Limit OFFSET @Offset"

// Index: sort key * 2 + (ascending ? 1 : 0).
constexpr std::array<const char*, 8> kFiltered = {
    RELAY_PLAYER_FILTER " ORDER BY LastJoinedAt DESC" RELAY_PLAYER_PAGE,
    RELAY_PLAYER_FILTER " ORDER BY LastJoinedAt ASC" RELAY_PLAYER_PAGE,
    RELAY_PLAYER_FILTER " ORDER BY FirstSeenAt DESC" RELAY_PLAYER_PAGE,
    RELAY_PLAYER_FILTER " ORDER BY FirstSeenAt ASC" RELAY_PLAYER_PAGE,
    RELAY_PLAYER_FILTER " ORDER BY JoinCount DESC" RELAY_PLAYER_PAGE,
    RELAY_PLAYER_FILTER " ORDER BY JoinCount ASC" RELAY_PLAYER_PAGE,
    RELAY_PLAYER_FILTER " ORDER BY Nickname COLLATE NOCASE DESC" RELAY_PLAYER_PAGE,
    RELAY_PLAYER_FILTER " ORDER BY Nickname COLLATE NOCASE ASC" RELAY_PLAYER_PAGE,
};
#undef RELAY_PLAYER_FILTER
#undef RELAY_PLAYER_PAGE

// Passing -1 reads the connection's limit without changing it. The limit is counted in bytes, and
// a result of 0 sends every search to instr().
std::size_t LikePatternLimit(SQLite::Database& connection) {
  int limit = sqlite3_limit(connection.getHandle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  return limit > 0 ? static_cast<std::size_t>(limit) : 0;
}

// Stays within 0..3 even for a number outside the enumeration, which keeps the index into
// kFiltered within 0..7.
std::size_t SortIndex(GamePlayerSort sort) {
  switch (sort) {
    case GamePlayerSort::FirstSeenAt:
      return 1;
    case GamePlayerSort::JoinCount:
      return 2;
    case GamePlayerSort::Nickname:
      return 3;
    case GamePlayerSort::LastJoinedAt:
    default:
      return 0;
  }
}

}  // namespace

std::int32_t GamePlayerRepository::GetCountAsync() {
  return SqlCommand(unitOfWork_).Scalar<std::int32_t>(kCount);
}

std::vector<GamePlayerEntity> GamePlayerRepository::GetFilteredAsync(const GamePlayerFilter& filter,
                                                                     std::int32_t offset,
                                                                     std::int32_t limit) {
  params::GamePlayerFilterParams record;
  record.Search = BuildSearchPattern(filter.Search);
  // The finished pattern is measured, not the search text, since escapes and the outer percent
  // signs count too: "a_b" has 3 bytes, its pattern "%a\_b%" has 6.
  if (record.Search && (record.Search->find('\0') != std::string::npos ||
                        record.Search->size() > LikePatternLimit(unitOfWork_.Connection()))) {
    // Only one of the two may be set. With @Search NULL its LIKE tests match nothing, and the
    // non-NULL @Needle keeps the "no search" branch false. The needle is the unescaped text, as
    // instr() knows no wildcards.
    record.Search.reset();
    record.Needle = filter.Search;
  }
  record.ActiveSince = filter.ActiveSince;
  record.UserGuidsJson = filter.UserGuidsJson;
  record.Limit = limit;
  record.Offset = offset;
  bool ascending = filter.Direction != SortDirection::Descending;
  // For example, JoinCount ascending gives 2 * 2 + 1 = 5, the sixth text.
  const char* sql = kFiltered[SortIndex(filter.Sort) * 2 + (ascending ? 1 : 0)];
  return SqlCommand(unitOfWork_).Query<GamePlayerEntity>(sql, record);
}

std::optional<std::string> GamePlayerRepository::BuildSearchPattern(
    const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  std::string pattern = "%";
  pattern.reserve(search->size() + 2);
  for (char c : *search) {
    // The backslash is escaped as well, or it would act on the character after it. "50%" becomes
    // "%50\%%", and an empty search becomes "%%", which matches any non-NULL text.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::optional<GamePlayerEntity> GamePlayerRepository::GetByUserGuidAsync(
    const std::string& userGuid) {
  // UserGuid is unique, as the upserts' conflict target requires, so there is at most one row to
  // take.
  return SqlCommand(unitOfWork_)
      .QueryFirstOrDefault<GamePlayerEntity>(kSelectByGuid, params::UserGuidParams{userGuid});
}

void GamePlayerRepository::UpsertAsync(const std::string& userGuid,
                                       const std::optional<std::string>& nickname,
                                       const std::optional<std::string>& avatarUrl) {
  SqlCommand(unitOfWork_)
      .Execute(kUpsert, params::GamePlayerUpsertParams{userGuid, nickname, avatarUrl});
}

void GamePlayerRepository::RegisterSeenAsync(const std::string& userGuid,
                                             const std::optional<std::string>& nickname,
                                             const std::optional<std::string>& avatarUrl) {
  SqlCommand(unitOfWork_)
      .Execute(kRegisterSeen, params::GamePlayerUpsertParams{userGuid, nickname, avatarUrl});
}

}  // namespace web::db
