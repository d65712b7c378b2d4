#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Response.h"
#include "platform/io/Guid.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/contract/AdminRecords.h"
#include "web/contract/RouteRecords.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/DbTime.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/host/RelayAccess.h"
#include "web/routing/Route.h"

namespace web::service {
struct AdminServices;
}  // namespace web::service

// The admin panel's game-player page: the filtered list with its server-wide
// counts and the five actions on one player. Handlers answer with the
// response to send; database errors throw.
namespace web::service::GamePlayersEndpoints {

inline constexpr std::int32_t kMaxLimit = 200;
inline constexpr std::string_view kScopeWhitelist = "whitelist";
inline constexpr std::string_view kScopeBanned = "banned";
inline constexpr std::string_view kLogCategory = "GamePlayersEndpoints";

// The list's query values as bound from the query string, with their defaults.
using PlayersQuery = web::contract::GamePlayersQuery;

struct ListServices {
  web::db::IGamePlayerRepository& players;
  web::db::IWhitelistedPlayerRepository& whitelist;
  web::db::IBannedPlayerRepository& bans;
  web::db::IUserRepository& users;
  host::IRelayAccess& relay;
};

// The earliest last join that `days` before `now` allows; a span reaching
// before the first representable date gives that date instead of wrapping.
web::db::DbTime ActiveSince(std::chrono::system_clock::time_point now, std::int32_t days);

// Steps of the listing: clamped page, counts, candidate set, page, flags.
web::contract::GamePlayersPagedResponse ListPlayers(const ListServices& services,
                                                    const PlayersQuery& query,
                                                    std::chrono::system_clock::time_point now);

// GET "/game-players": 200 with the page as JSON.
platform::http::Response HandleGetPlayers(
    const ListServices& services, const PlayersQuery& query,
    const platform::host::IClock& clock = platform::host::SystemClock());

// POST ".../ban": 404 "Players.NotFound" for a player never seen; else stores
// the ban, logs it, revokes the ticket, disconnects with reason 8 and answers
// 204. The ban is committed (when `unitOfWork` holds a transaction) before the
// ticket goes and the peer is kicked: a player who sees the kick and
// reconnects at once meets the ban, and no other request waits while the
// relay kicks. The answer follows the stored ban: a kick the relay thread has
// not taken within its wait stays queued for it, and a ban whose disk sync
// failed is still enforced before its CommitNotDurableError is passed on (the
// route pipeline answers it 500 "Server.NotDurable").
platform::http::Response HandleBan(const platform::io::Guid& userGuid,
                                   const std::optional<web::contract::BanPlayerRequest>& request,
                                   const platform::http::ClaimsPrincipal& principal,
                                   web::db::IGamePlayerRepository& players,
                                   web::db::IBannedPlayerRepository& bans,
                                   web::db::IUnitOfWork& unitOfWork, host::IRelayAccess& relay,
                                   relay::ConnectionTicketStore& tickets);

// DELETE ".../ban": 204, or 404 when there was no ban row. No relay effect.
platform::http::Response HandleUnban(const platform::io::Guid& userGuid,
                                     web::db::IBannedPlayerRepository& bans);

// POST ".../kick": revokes the ticket, disconnects with reason 7 (queued for
// the relay thread when it does not take it in time); always 204.
platform::http::Response HandleKick(const platform::io::Guid& userGuid,
                                    const platform::http::ClaimsPrincipal& principal,
                                    web::db::IGamePlayerRepository& players,
                                    host::IRelayAccess& relay,
                                    relay::ConnectionTicketStore& tickets);

// POST ".../whitelist": 404 for a player never seen; an existing entry keeps
// its notes.
platform::http::Response HandleWhitelist(
    const platform::io::Guid& userGuid,
    const std::optional<web::contract::WhitelistPlayerRequest>& request,
    const platform::http::ClaimsPrincipal& principal, web::db::IGamePlayerRepository& players,
    web::db::IWhitelistedPlayerRepository& whitelist);

// DELETE ".../whitelist": 404 without an entry (the ticket is left alone);
// else removes it and, once that is committed, revokes the ticket without
// disconnecting (also when the disk sync failed: the removal is in force, and
// its CommitNotDurableError is passed on once the ticket is revoked).
platform::http::Response HandleUnwhitelist(const platform::io::Guid& userGuid,
                                           web::db::IWhitelistedPlayerRepository& whitelist,
                                           web::db::IUnitOfWork& unitOfWork,
                                           relay::ConnectionTicketStore& tickets);

// The ban expiry as a UTC reading: a UTC or offset value keeps its instant, a
// value without either is read as the server's local time.
web::db::DbTime ExpiryToUtc(const platform::json::DateTime& value);
// "yyyy-MM-ddTHH:mm:ss.fffffffZ", every tick kept.
std::string FormatRoundTripUtc(web::db::DbTime utc);
// The signed-in administrator's name (the first identity's name claim), if any.
std::optional<std::string> AdminName(const platform::http::ClaimsPrincipal& principal);

// The game-player routes of "/api/admin".
std::vector<web::routing::Route> Routes(std::shared_ptr<const AdminServices> services);

}  // namespace web::service::GamePlayersEndpoints
