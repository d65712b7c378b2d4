#pragma once

// The route and query values of each web route that takes any, bound into one
// record per route before its handler runs. A member named like one of the
// route's path parameters is that route value and is required; every other
// member is a query value of the member's name (any letter case) and optional,
// taking the member's default here when absent or empty. Defaults live only
// in these records; each is described beside its declaration, so a new value
// is one member and one name in its list.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/class.hpp>

#include "platform/io/Guid.h"
#include "web/contract/AdminRecords.h"
#include "web/contract/GameRecords.h"

namespace web::contract {

// GET "/api/mods/{modId}".
struct ModRoute {
  std::string modId;
};
BOOST_DESCRIBE_STRUCT(ModRoute, (), (modId))

// GET and PUT "/api/save/{type}".
struct SaveRoute {
  SaveEndpoints::FileType type{};
};
BOOST_DESCRIBE_STRUCT(SaveRoute, (), (type))

// The game-player actions ("/api/admin/game-players/{userGuid}/...") and the
// administrator routes ("/api/users/{userGuid}...").
struct UserGuidRoute {
  platform::io::Guid userGuid;
};
BOOST_DESCRIBE_STRUCT(UserGuidRoute, (), (userGuid))

// GET "/api/admin/game-players": the page, the filters and the order.
struct GamePlayersQuery {
  std::int32_t offset = 0;
  std::int32_t limit = 50;
  std::optional<std::string> search;
  std::optional<std::string> scope;
  GamePlayerSort sort = GamePlayerSort::LastJoinedAt;
  SortDirection direction = SortDirection::Descending;
  std::optional<std::int32_t> activeWithinDays;
  bool onlineOnly = false;
};
BOOST_DESCRIBE_STRUCT(GamePlayersQuery, (),
                      (offset, limit, search, scope, sort, direction, activeWithinDays, onlineOnly))

}  // namespace web::contract
