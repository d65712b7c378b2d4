#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/io/Guid.h"
#include "relay/masterserver/MasterServerJson.h"
#include "relay/masterserver/SupportedGame.h"

namespace relay::serverlist {

// The heartbeat posted to the master server list; JSON names are the field names in
// PascalCase, in this order.
struct ServerListHeartbeat {
  platform::io::Guid serverUuid;
  std::string name;
  masterserver::SupportedGame game = masterserver::SupportedGame::Talvor;
  std::string gamemode;
  std::int32_t maxPlayers = 0;
  std::int32_t playerCount = 0;
  std::string version;
  std::optional<std::string> host;
  std::optional<std::int32_t> port;
  bool requiresPassword = false;
  std::optional<std::string> description;
  std::optional<std::string> country;
};

// The goodbye posted when the server stops.
struct ServerListLeave {
  platform::io::Guid serverUuid;
  masterserver::SupportedGame game = masterserver::SupportedGame::Talvor;
};

std::string ToJson(const ServerListHeartbeat& message);
std::string ToJson(const ServerListLeave& message);

}  // namespace relay::serverlist
