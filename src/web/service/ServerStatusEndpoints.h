#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Response.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/contract/AdminRecords.h"
#include "web/db/SettingsRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/host/RelayAccess.h"
#include "web/routing/Route.h"
#include "web/service/UptimeTracker.h"

namespace web::service {
struct AdminServices;
}  // namespace web::service

// The dashboard's online count and status, and the settings page.
namespace web::service::ServerStatusEndpoints {

// GET "/players/online": 200 with the length of the relay's player list.
platform::http::Response HandleGetPlayersOnline(host::IRelayAccess& relay);

// GET "/status": 200 with whole seconds of uptime and the short host name.
platform::http::Response HandleGetStatus(const UptimeTracker& uptime, const std::string& hostName);
// The machine's host name as the system reports it (empty when unreadable).
std::string MachineHostName();
// The name cut before its first "."; empty when it begins with one.
std::string ShortHostName(std::string_view hostName);

// GET "/settings": 200 with the typed whitelist switch.
platform::http::Response HandleGetSettings(web::db::ISettingsRepository& settings);

// PUT "/settings": the four checks in order (400 with the first failing
// code, nothing written), the value stored as received, then on a true
// whitelist switch every ticket holder that is not whitelisted loses its
// ticket (also when the disk sync failed: the switch is in force, and its
// CommitNotDurableError is passed on once the tickets are gone). 204.
platform::http::Response HandleUpdateSetting(const web::contract::UpdateSettingRequest& request,
                                             web::db::ISettingsRepository& settings,
                                             web::db::IWhitelistedPlayerRepository& whitelist,
                                             relay::ConnectionTicketStore& tickets);

// The "/api/admin" routes of the player count and the status, and those of the settings.
std::vector<web::routing::Route> PlayersRoutes(std::shared_ptr<const AdminServices> services);
std::vector<web::routing::Route> SettingsRoutes(std::shared_ptr<const AdminServices> services);

}  // namespace web::service::ServerStatusEndpoints
