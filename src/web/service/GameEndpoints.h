#pragma once

#include <chrono>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "relay/ConnectionTicketStore.h"
#include "relay/PeerManager.h"
#include "relay/RelayServer.h"
#include "web/db/GamePlayerRepository.h"
#include "web/service/PlayerAccessService.h"

namespace web::service::GameEndpoints {

// The header carrying the Base64 of the UTF-8 bytes of the server password.
inline constexpr std::string_view kServerPasswordHeader = "X-Server-Password";
inline constexpr std::chrono::seconds kRelayReadTimeout{5};

// POST "/api/game/connect": access check, game-player row, connection ticket.
platform::http::Response HandleConnect(platform::http::Request& context,
                                       web::db::IGamePlayerRepository& repo,
                                       IPlayerAccessService& access,
                                       relay::ConnectionTicketStore& ticketStore);

// Reads the connected-player count on the relay thread, waiting at most
// `timeout`; throws multiplayer::SchedulerWaitAbandonedError when not served.
ConnectedPlayerCount RelayConnectedPlayerCount(
    relay::NetworkScheduler& scheduler, const relay::PeerManager& peers,
    std::chrono::steady_clock::duration timeout = kRelayReadTimeout);

}  // namespace web::service::GameEndpoints
