#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/io/Guid.h"
#include "platform/logging/Logger.h"
#include "relay/Options.h"
#include "web/contract/GameRecords.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"

namespace web::service {

struct PlayerAccessResult {
  bool IsAllowed = true;
  std::optional<web::contract::PlayerAccessDenialReason> DenialReason;

  static PlayerAccessResult Allowed() { return {}; }
  static PlayerAccessResult Deny(web::contract::PlayerAccessDenialReason reason) {
    return {false, reason};
  }
  // "PlayerAccessResult { IsAllowed = False, DenialReason = Banned }".
  std::string ToString() const;

  friend bool operator==(const PlayerAccessResult&, const PlayerAccessResult&) = default;
};

// The member name of a denial reason ("Banned").
std::string_view ReasonName(web::contract::PlayerAccessDenialReason reason);

class IPlayerAccessService {
 public:
  virtual ~IPlayerAccessService() = default;
  virtual PlayerAccessResult CheckAsync(const platform::io::Guid& userGuid,
                                        const std::optional<std::string>& password,
                                        std::stop_token cancel) = 0;
};

// The number of connected players (peers holding a PlayerId). The composition
// reads it on the relay thread through the network scheduler's bounded
// run-and-wait; a call that cannot be served in time throws.
using ConnectedPlayerCount = std::function<int()>;

// Decides whether a game client may join: capacity, ban, password, whitelist,
// in that order; the first refusal ends the check. No state between calls.
class PlayerAccessService final : public IPlayerAccessService {
 public:
  PlayerAccessService(web::db::IBannedPlayerRepository& bans,
                      web::db::IWhitelistedPlayerRepository& whitelist,
                      web::db::IUserRepository& users, web::db::ISettingsRepository& settings,
                      ConnectedPlayerCount connectedPlayers, relay::ServerOptions serverOptions,
                      relay::ServerListOptions serverListOptions);

  PlayerAccessResult CheckAsync(const platform::io::Guid& userGuid,
                                const std::optional<std::string>& password,
                                std::stop_token cancel) override;

 private:
  std::optional<PlayerAccessResult> CheckPassword(const std::optional<std::string>& header) const;
  bool IsAdminAsync(const std::string& guidText);

  web::db::IBannedPlayerRepository& bans_;
  web::db::IWhitelistedPlayerRepository& whitelist_;
  web::db::IUserRepository& users_;
  web::db::ISettingsRepository& settings_;
  ConnectedPlayerCount connectedPlayers_;
  relay::ServerOptions serverOptions_;
  relay::ServerListOptions serverListOptions_;
  platform::logging::Logger logger_{"Quorvin.Relay.Web.Services.PlayerAccessService"};
};

}  // namespace web::service
