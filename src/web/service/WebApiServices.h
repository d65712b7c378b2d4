#pragma once

#include <filesystem>
#include <memory>

#include "platform/host/Clock.h"
#include "relay/Options.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/account/AccountServices.h"
#include "web/account/RightWatch.h"
#include "web/db/ConnectionString.h"
#include "web/host/RelayAccess.h"
#include "web/routing/RequestCall.h"
#include "web/service/ModManager.h"
#include "web/service/PlayerAccessService.h"
#include "web/service/SaveFlusher.h"
#include "web/service/UptimeTracker.h"

namespace web::service {

// The game client's handlers' services: connect ticket, save files, mods.
struct GameClientServices {
  std::shared_ptr<ModManager> mods;
  std::shared_ptr<relay::ConnectionTicketStore> tickets;
  // Connected players as the relay's own admission counts them.
  ConnectedPlayerCount connectedPlayers;
  relay::ServerOptions server;
  relay::ServerListOptions listing;
  // The connect step's listing without its capacity check, for the saves.
  relay::ServerListOptions saveListing;
  // The save routes open a unit of work of their own on this database.
  web::db::ConnectionSettings database;
  std::filesystem::path executableFolder;
  // Flushes the uploaded saves and puts them in place, off the handlers.
  std::shared_ptr<SaveFlusher> saveFlusher;
};

// The administration handlers' services: game players, status, settings, the live log.
struct AdminServices {
  std::shared_ptr<host::IRelayAccess> relay;
  std::shared_ptr<relay::ConnectionTicketStore> tickets;
  std::shared_ptr<relay::AdminPanelLogBuffer> logBuffer;
  // Ends the live log streams whose holder lost the right that opened them.
  std::shared_ptr<web::account::RightWatch> rights;
  UptimeTracker uptime;
  const platform::host::IClock* clock = nullptr;
};

}  // namespace web::service
