/*
 * Reacts to area joins and leaves by rewriting the master client stored on the area's scope
 * entity. Both handlers reach that component through the port and log an error when the area or
 * its component is absent.
 */
#include "talvor/server/ServerTalvorMasterClientManager.h"

#include "multiplayer/ScopeComponents.h"

namespace talvor::server {

using multiplayer::AreaId;
using multiplayer::AreaScopeComponent;
using multiplayer::PlayerId;

ServerTalvorMasterClientManager::ServerTalvorMasterClientManager(ITalvorServerPort& port,
                                                                 platform::logging::Logger logger)
    : port_(port), logger_(std::move(logger)) {}

void ServerTalvorMasterClientManager::OnPlayerJoinedAreaHandler(PlayerId player, AreaId area) {
  const auto entity = port_.AreaScopeEntity(area);
  auto* scope = entity ? port_.World().TryGet<AreaScopeComponent>(*entity) : nullptr;
  if (scope == nullptr) {
    logger_.Error("Player {PlayerId} tried to join area {AreaId} but the area does not exist.",
                  player, area);
    return;
  }
  // PlayerId::Server marks a vacant role, so later joiners leave a sitting master alone.
  if (scope->masterClient == PlayerId::Server) scope->MasterClient_SetFromGame(player);
}

void ServerTalvorMasterClientManager::OnPlayerLeftAreaHandler(PlayerId player, AreaId area) {
  const auto entity = port_.AreaScopeEntity(area);
  auto* scope = entity ? port_.World().TryGet<AreaScopeComponent>(*entity) : nullptr;
  if (scope == nullptr) {
    logger_.Error("Player {PlayerId} tried to leave area {AreaId} but the area does not exist.",
                  player, area);
    return;
  }
  if (scope->masterClient != player) return;
  PlayerId next = PlayerId::Server;
  // The leaver is still listed and must be skipped: with members 4, 7, 9 and master 4 leaving, 7
  // takes over; with only 4, the role falls back to Server.
  for (PlayerId member : port_.AreaMembers(area)) {
    if (member != player) {
      next = member;
      break;
    }
  }
  scope->MasterClient_SetFromGame(next);
}

}  // namespace talvor::server
