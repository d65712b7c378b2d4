#pragma once

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/db/GamePlayerRepository.h"
#include "web/service/PlayerAccessService.h"

namespace web::service::GameEndpoints {

// The header carrying the Base64 of the UTF-8 bytes of the server password.
inline constexpr std::string_view kServerPasswordHeader = "X-Server-Password";

// POST "/api/game/connect": access check, game-player row, connection ticket.
platform::http::Response HandleConnect(platform::http::Request& context,
                                       web::db::IGamePlayerRepository& repo,
                                       IPlayerAccessService& access,
                                       relay::ConnectionTicketStore& ticketStore);

}  // namespace web::service::GameEndpoints
