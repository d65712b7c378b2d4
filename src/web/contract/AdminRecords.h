#pragma once

// Bodies of the administration endpoints: the game-player list with its
// orderings, bans, whitelist, online count, server status and settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/DateTime.h"

namespace web::contract {

using platform::json::DateTime;

// Order of the game-player list; the query parameter "sort".
enum class GamePlayerSort : std::int32_t {
  LastJoinedAt = 0,
  FirstSeenAt = 1,
  JoinCount = 2,
  Nickname = 3,
};

// Direction of that order; the query parameter "direction".
enum class SortDirection : std::int32_t {
  Descending = 0,
  Ascending = 1,
};

struct AdminSettingsResponse {
  bool WhitelistEnforced = false;
  friend bool operator==(const AdminSettingsResponse&, const AdminSettingsResponse&) = default;
};

// Optional body of the ban route; no ExpiresAt is a ban that never ends.
struct BanPlayerRequest {
  std::optional<std::string> Reason;
  std::optional<DateTime> ExpiresAt;
  friend bool operator==(const BanPlayerRequest&, const BanPlayerRequest&) = default;
};

struct GamePlayerResponse {
  std::int64_t Id = 0;
  // Hyphenated lower-case text as stored, not a GUID value.
  std::string UserGuid;
  std::optional<std::string> Nickname;
  std::optional<std::string> AvatarUrl;
  DateTime FirstSeenAt;
  DateTime LastJoinedAt;
  std::int32_t JoinCount = 0;
  bool IsOnline = false;
  bool IsWhitelisted = false;
  bool IsBanned = false;
  bool IsAdmin = false;
  friend bool operator==(const GamePlayerResponse&, const GamePlayerResponse&) = default;
};

struct GamePlayersPagedResponse {
  std::vector<GamePlayerResponse> Items;
  std::int32_t TotalCount = 0;
  std::int32_t OnlineCount = 0;
  std::int32_t WhitelistedCount = 0;
  std::int32_t BannedCount = 0;
  friend bool operator==(const GamePlayersPagedResponse&,
                         const GamePlayersPagedResponse&) = default;
};

struct PlayersOnlineResponse {
  std::int32_t Count = 0;
  friend bool operator==(const PlayersOnlineResponse&, const PlayersOnlineResponse&) = default;
};

struct ServerStatusResponse {
  std::int64_t UptimeSeconds = 0;
  std::string ServerName;
  friend bool operator==(const ServerStatusResponse&, const ServerStatusResponse&) = default;
};

// Body of the settings change; the handler refuses a missing key or value.
struct UpdateSettingRequest {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
  friend bool operator==(const UpdateSettingRequest&, const UpdateSettingRequest&) = default;
};

// Optional body of the whitelist route.
struct WhitelistPlayerRequest {
  std::optional<std::string> Notes;
  friend bool operator==(const WhitelistPlayerRequest&, const WhitelistPlayerRequest&) = default;
};

}  // namespace web::contract
