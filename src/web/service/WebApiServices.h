#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/host/Clock.h"
#include "platform/http/CookieAuthentication.h"
#include "relay/Options.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/db/ConnectionString.h"
#include "web/db/SharedDatabase.h"
#include "web/routing/RequestCall.h"
#include "web/service/ModManager.h"
#include "web/service/OidcClient.h"
#include "web/service/PkceStateStore.h"
#include "web/service/PlayerAccessService.h"
#include "web/service/RelayAccess.h"
#include "web/service/SetupPinStore.h"
#include "web/service/SignInAvailability.h"
#include "web/service/SourceSlots.h"
#include "web/service/UptimeTracker.h"
#include "web/service/WebOptions.h"

namespace web::service {

// Sign-in callbacks one source may have in flight: each holds a handler
// thread through its token exchange with the authority (up to its timeout).
inline constexpr std::size_t kCallbacksPerSource = 4;

// What sign-in and first-run setup keep from the start-up steps on. Written
// by those steps before the listener opens, read-only after.
struct AccountState {
  explicit AccountState(const platform::host::IClock& clock) : pkce(clock) {}

  PkceStateStore pkce;
  SourceSlots callbacks{kCallbacksPerSource};
  std::shared_ptr<SetupPinStore> pins = std::make_shared<SetupPinStore>();
  std::string connectionString;
  // The database the routes share (none in memory): its record of users whose
  // rights changed tells the session check whom to look at again at once.
  std::shared_ptr<web::db::SharedDatabase> database;

  const web::db::UserChanges* ChangedUsers() const {
    return database ? &database->ChangedUsers() : nullptr;
  }
};

// The sign-in, setup and session handlers' services, for the life of the web host.
struct AccountServices {
  std::shared_ptr<AccountState> state;
  const platform::host::IClock* clock = nullptr;
  std::shared_ptr<platform::http::CookieAuthenticationHandler> cookies;
  std::shared_ptr<const SsoOptions> sso;
  std::shared_ptr<const OidcClient> oidc;
  std::shared_ptr<SignInAvailability> availability;
};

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
};

// The administration handlers' services: game players, status, settings, the live log.
struct AdminServices {
  std::shared_ptr<IRelayAccess> relay;
  std::shared_ptr<relay::ConnectionTicketStore> tickets;
  std::shared_ptr<relay::AdminPanelLogBuffer> logBuffer;
  UptimeTracker uptime;
  const platform::host::IClock* clock = nullptr;
};

}  // namespace web::service
