#pragma once

#include <memory>
#include <vector>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/db/GamePlayerRepository.h"
#include "web/routing/Route.h"
#include "web/service/PlayerAccessService.h"

namespace web::service {
struct GameClientServices;
}  // namespace web::service

namespace web::service::GameEndpoints {

// The header carrying the Base64 of the UTF-8 bytes of the server password.
inline constexpr std::string_view kServerPasswordHeader = "X-Server-Password";

// POST "/api/game/connect": access check, game-player row, connection ticket.
// The answer does not wait for the row's disk sync: when `joins` (the unit of
// work the row is written in) does not wait for it either, a failed or
// stalled sync is only logged.
platform::http::Response HandleConnect(platform::http::Request& context,
                                       web::db::IGamePlayerRepository& repo,
                                       IPlayerAccessService& access,
                                       relay::ConnectionTicketStore& ticketStore,
                                       web::db::IUnitOfWork* joins = nullptr);

// The "/api/game" routes.
std::vector<web::routing::Route> Routes(std::shared_ptr<const GameClientServices> services);

}  // namespace web::service::GameEndpoints
