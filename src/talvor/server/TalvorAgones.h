#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/ecs/Entity.h"
#include "platform/logging/Logger.h"
#include "relay/agones/AgonesServerManager.h"
#include "relay/agones/ServerInfoHolder.h"
#include "relay/replication/ServerEcsUpdateLoop.h"
#include "relay/replication/ServerState.h"
#include "relay/server/IRelayServer.h"
#include "talvor/common/RoomComponent.h"

namespace talvor::server {

// Turns the orchestrator's allocation data (annotations, then labels) into the room rules of
// every area created afterwards: "serverId" goes to the server info holder, "region" decides
// whether chat is on, and "roomProperty/<Name>" keys set the matching room field.
//
// Part of the optional orchestration module: the composition may register it, but nothing in
// the self-hosted configuration constructs it, so areas keep the game's room defaults. A host
// that wants it builds it once, after the relay composition (it needs the server state and the
// ECS loop) and next to the AgonesServerManager whose OnServerAlloc it listens to, before the
// relay starts; it must be destroyed before both.
//
// Threading: the manager raises its event on whatever thread delivers game-server updates;
// the update is copied and handed to the relay thread through the ECS scheduler, so the room
// template is only ever read and written on the relay thread (OnAreaCreated runs there too).
// A value that does not parse is logged and skipped for that key alone; nothing is thrown
// back into the manager.
class TalvorAgones {
 public:
  static constexpr std::string_view kServerIdKey = "serverId";
  static constexpr std::string_view kRegionKey = "region";
  static constexpr std::string_view kRoomPropertyPrefix = "roomProperty/";

  TalvorAgones(relay::agones::IAgonesServerManager& agonesServerManager,
               relay::ServerState& serverScope, relay::agones::IServerInfoHolder& serverInfoHolder,
               relay::ServerEcsUpdateLoop& ecsLoop, platform::logging::Logger logger);
  // Dispose().
  ~TalvorAgones();
  TalvorAgones(const TalvorAgones&) = delete;
  TalvorAgones& operator=(const TalvorAgones&) = delete;

  // Unsubscribes from the server state, then from the manager; updates still queued for the
  // relay thread are dropped. Idempotent.
  void Dispose();

  // Any thread. Copies the update's pairs and applies them on the relay thread.
  void OnServerAllocHandler(const relay::agones::sdk::GameServer& gameServer);
  // Relay thread: gives the new area's scope entity a copy of the current template.
  void OnAreaCreatedHandler(multiplayer::AreaId area, platform::ecs::Entity scopeEntity);

  // The template that areas created now would get. Relay thread only (or while the ECS
  // scheduler has no owner thread, as in tests).
  const RoomComponent& RoomTemplate() const;
  // The starting template: all zero, then the game-side setters (dirty mask 0x130).
  static RoomComponent InitialTemplate();

 private:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Core;

  std::shared_ptr<Core> core_;
  relay::agones::IAgonesServerManager& manager_;
  relay::ServerState& serverScope_;
  relay::EcsScheduler& ecs_;
  platform::ecs::EntityStore& world_;
  relay::RelayEventToken allocToken_ = 0;
  relay::RelayEventToken areaToken_ = 0;
};

}  // namespace talvor::server
