#pragma once

#include "multiplayer/Ids.h"
#include "platform/logging/Logger.h"
#include "talvor/server/ITalvorServerPort.h"

namespace talvor::server {

// Keeps each area's master client: the first member to join an area without a
// master takes the role; when the master leaves, the longest-standing
// remaining member does (0 when nobody is left).
class ServerTalvorMasterClientManager {
 public:
  ServerTalvorMasterClientManager(ITalvorServerPort& port, platform::logging::Logger logger);

  // After the player was appended to the members.
  void OnPlayerJoinedAreaHandler(multiplayer::PlayerId player, multiplayer::AreaId area);
  // While the leaving player is still among the members.
  void OnPlayerLeftAreaHandler(multiplayer::PlayerId player, multiplayer::AreaId area);

 private:
  ITalvorServerPort& port_;
  platform::logging::Logger logger_;
};

}  // namespace talvor::server
