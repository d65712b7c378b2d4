/*
 * Answers the admin requests for the online player count, the server status and the settings. The
 * handlers take what they need as references and hold no state between calls. PlayersRoutes and
 * SettingsRoutes bind them to paths, and the settings lambdas first build repositories on the
 * request's unit of work. A settings write can reach beyond the database: once the new value is
 * stored, switching the whitelist on also revokes connection tickets.
 */
#include "web/service/ServerStatusEndpoints.h"

#include <unistd.h>

#include <array>
#include <exception>
#include <unordered_set>
#include <vector>

#include "web/contract/Contract.h"
#include "web/contract/Error.h"
#include "web/db/SettingKeys.h"
#include "web/host/AuthNames.h"
#include "web/service/WebApiServices.h"

namespace web::service::ServerStatusEndpoints {

namespace {

using platform::http::Response;
namespace contract = web::contract;

// HOST_NAME_MAX on Linux is 64; room for any longer name of other systems.
constexpr std::size_t kHostNameBuffer = 256;

Response BadRequest(std::string_view code) {
  return Response::Json(400, contract::Write(contract::Error(code), contract::Settings::WebApi));
}

// An empty text counts as blank too, because the search then finds no other character either.
bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

Response HandleGetPlayersOnline(host::IRelayAccess& relay) {
  return Response::Json(
      200, contract::Write(contract::PlayersOnlineResponse{relay.ConnectedPlayerCount()},
                           contract::Settings::WebApi));
}

std::string MachineHostName() {
  std::array<char, kHostNameBuffer> buffer{};
  // The last byte is withheld from the call and stays zero from the initialisation, so the text
  // ends inside the buffer even if a truncated name comes back without a terminator.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data());
}

std::string ShortHostName(std::string_view hostName) {
  // Without a dot find gives npos and substr takes the whole text: "node1.lan" becomes "node1",
  // while "node1" stays as it is.
  return std::string(hostName.substr(0, hostName.find('.')));
}

Response HandleGetStatus(const UptimeTracker& uptime, const std::string& hostName) {
  return Response::Json(
      200, contract::Write(
               contract::ServerStatusResponse{uptime.ElapsedSeconds(), ShortHostName(hostName)},
               contract::Settings::WebApi));
}

Response HandleGetSettings(web::db::ISettingsRepository& settings) {
  const bool enforced = web::db::GetAsync(settings, web::db::SettingKeys::WhitelistEnforced());
  return Response::Json(
      200, contract::Write(contract::AdminSettingsResponse{enforced}, contract::Settings::WebApi));
}

Response HandleUpdateSetting(const contract::UpdateSettingRequest& request,
                             web::db::ISettingsRepository& settings,
                             web::db::IWhitelistedPlayerRepository& whitelist,
                             relay::ConnectionTicketStore& tickets) {
  if (!request.Key || IsBlank(*request.Key)) {
    return BadRequest(contract::ErrorCodes::SettingsKeyRequired);
  }
  // Only an absent value is refused here. An empty one goes on to IsValid, which decides by the
  // key.
  if (!request.Value) return BadRequest(contract::ErrorCodes::SettingsValueRequired);
  const web::db::SettingKeyBase* key = web::db::SettingKeys::Find(*request.Key);
  if (key == nullptr) return BadRequest(contract::ErrorCodes::SettingsUnknownKey);
  if (!key->IsValid(*request.Value)) return BadRequest(contract::ErrorCodes::SettingsInvalidValue);

  // In force once visible: the route's unit of work does not wait for the disk, whose word the
  // route pipeline tells.
  settings.SetAsync(key->Name, *request.Value);

  bool enforced = false;
  // The key is recognised by its address, so Find must return the same object that
  // WhitelistEnforced() refers to. Any other key, or a switch set to false, leaves the tickets
  // alone.
  if (key == &web::db::SettingKeys::WhitelistEnforced() &&
      web::db::TryParseBooleanText(*request.Value, enforced) && enforced) {
    const std::vector<platform::io::Guid> holders = tickets.GetActiveUsers();
    std::unordered_set<platform::io::Guid> keep;
    // With no holders the whitelist is not asked and keep stays empty, but the revocation below
    // still runs.
    if (!holders.empty()) {
      std::vector<std::string> texts;
      texts.reserve(holders.size());
      for (const auto& g : holders) texts.push_back(g.ToString());
      // All holders are looked up in one call. A returned text that does not parse as a Guid is
      // not added to keep, so it protects no ticket.
      for (const auto& text : whitelist.GetGuidsAsync(texts)) {
        if (auto g = platform::io::Guid::TryParse(text)) keep.insert(*g);
      }
    }
    tickets.RevokeAllExcept(keep);
  }
  return Response::Status(204);
}

std::vector<web::routing::Route> PlayersRoutes(std::shared_ptr<const AdminServices> services) {
  using Request = platform::http::Request;
  // Only a reference to the parameter, but each [s] capture copies the shared_ptr, so the services
  // live at least as long as the routes that use them.
  const auto& s = services;
  return {
      // Reads the relay's players view, which never waits: answered on the connection's own
      // thread.
      web::routing::MakeRoute("GET", "/players/online",
                              [s](Request&) { return HandleGetPlayersOnline(*s->relay); }),
      web::routing::MakeRoute(
          "GET", "/status",
          [s](Request&) { return HandleGetStatus(s->uptime, MachineHostName()); }),
  };
}

std::vector<web::routing::Route> SettingsRoutes(std::shared_ptr<const AdminServices> services) {
  using Request = platform::http::Request;
  using Uow = web::db::IUnitOfWork;
  const auto& s = services;
  std::vector<web::routing::Route> routes{
      web::routing::MakeRoute("GET", "/settings",
                              [](Request&, Uow& uow) {
                                web::db::SettingsRepository settings(uow);
                                return HandleGetSettings(settings);
                              }),
      web::routing::MakeRoute<web::routing::NoValues, contract::UpdateSettingRequest>(
          "PUT", "/settings",
          [s](Request&, Uow& uow, const contract::UpdateSettingRequest& body) {
            web::db::SettingsRepository settings(uow);
            web::db::WhitelistedPlayerRepository whitelist(uow);
            return HandleUpdateSetting(body, settings, whitelist, *s->tickets);
          },
          "UpdateSettingRequest"),
  };
  // Set in one loop, so a route added to the list above gets the same permission and waiting mark.
  for (auto& route : routes) route.Policy(host::Permission::SettingsManage).Waits();
  return routes;
}

}  // namespace web::service::ServerStatusEndpoints
