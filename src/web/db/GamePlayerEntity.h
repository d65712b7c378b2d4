#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "web/db/DbTime.h"

namespace web::db {

// One row of GamePlayers. Times are UTC readings without a zone.
struct GamePlayerEntity {
  std::int64_t Id = 0;
  std::string UserGuid;  // lower-case hyphenated GUID
  std::optional<std::string> Nickname;
  std::optional<std::string> AvatarUrl;
  DbTime FirstSeenAt{};
  DbTime LastJoinedAt{};
  std::int32_t JoinCount = 0;

  friend bool operator==(const GamePlayerEntity&, const GamePlayerEntity&) = default;
};
BOOST_DESCRIBE_STRUCT(GamePlayerEntity, (),
                      (Id, UserGuid, Nickname, AvatarUrl, FirstSeenAt, LastJoinedAt, JoinCount))

// Sort column of the player listing; the web contract's enumeration has the
// same numbers. Any other number sorts like LastJoinedAt.
enum class GamePlayerSort : std::int32_t {
  LastJoinedAt = 0,
  FirstSeenAt = 1,
  JoinCount = 2,
  Nickname = 3
};

// Any number other than Descending sorts ascending.
enum class SortDirection : std::int32_t { Descending = 0, Ascending = 1 };

struct GamePlayerFilter {
  std::optional<std::string> Search;         // trimmed search text; none: no search
  std::optional<DbTime> ActiveSince;         // keep LastJoinedAt at or after this UTC time
  std::optional<std::string> UserGuidsJson;  // JSON array of GUID texts; none: no GUID filter
  GamePlayerSort Sort = GamePlayerSort::LastJoinedAt;
  SortDirection Direction = SortDirection::Descending;
};

}  // namespace web::db
