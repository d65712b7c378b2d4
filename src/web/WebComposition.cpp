#include "web/WebComposition.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "web/account/AuthEndpoints.h"
#include "web/account/SecurityStampValidator.h"
#include "web/account/SetupService.h"
#include "web/db/ConnectionString.h"
#include "web/db/PermissionRepository.h"
#include "web/db/SharedDatabase.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/host/AuthNames.h"
#include "web/service/GameEndpoints.h"
#include "web/service/GamePlayersEndpoints.h"
#include "web/service/SaveEndpoints.h"
#include "web/service/SaveFolder.h"
#include "web/service/ServerStatusEndpoints.h"
#include "web/service/TerminalEndpoints.h"
#include "web/service/UserAdministrationService.h"

namespace web {

// Named without their namespace: the start steps keep the account state in `account`.
using account::AccountState;
using account::CreateSetupPinIfNeeded;
using account::SecurityStampValidator;

namespace {

namespace http = platform::http;

// The mod registry the handlers read and the start-up step fills. The
// endpoints step runs (while the routes are mapped) before the rebuild step,
// so the step always finds the manager of the host being started.
class ModManagerSlot {
 public:
  void Set(std::shared_ptr<service::ModManager> manager) {
    std::lock_guard lock(mutex_);
    manager_ = std::move(manager);
  }
  std::shared_ptr<service::ModManager> Get() const {
    std::lock_guard lock(mutex_);
    return manager_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<service::ModManager> manager_;
};

std::shared_ptr<const account::AccountServices> MakeAccountServices(
    const host::WebContext& context, std::shared_ptr<AccountState> state,
    const platform::host::IClock* clock) {
  auto services = std::make_shared<account::AccountServices>();
  services->state = std::move(state);
  services->clock = clock;
  services->cookies = context.authentication.cookies;
  services->sso = std::make_shared<const host::SsoOptions>(context.options.Sso);
  services->oidc = std::make_shared<const account::OidcClient>(*services->sso);
  platform::http::HttpClientOptions probe;
  probe.caBundlePath = services->sso->CaBundlePath.value_or("");
  services->availability = std::make_shared<account::SignInAvailability>(
      context.authentication.authority, services->sso->Authority.value_or(""),
      account::AuthorizeEndpoint(*services->sso), probe, *clock);
  return services;
}

// Connected players as the relay's own admission counts them, read on the
// relay thread; none without a relay (the web host alone).
service::ConnectedPlayerCount ConnectedPlayers(const host::RelayServices& relay) {
  const auto access = relay.relayAccess;
  if (!access) return [] { return 0; };
  return [access] { return static_cast<int>(access->ConnectedPlayerCount()); };
}

std::shared_ptr<const service::GameClientServices> MakeGameClientServices(
    const host::WebContext& context, ModManagerSlot& slot) {
  auto services = std::make_shared<service::GameClientServices>();
  services->mods = std::make_shared<service::ModManager>(context.executableFolder);
  slot.Set(services->mods);
  // The services are built once while the host starts, before it listens: no
  // upload is under way, so what one left behind is a crash's.
  service::RemoveStaleTemporarySaves(
      context.executableFolder / service::kSavesFolder,
      platform::logging::Logger(std::string(service::kSaveFilesCategory)));
  services->executableFolder = context.executableFolder;
  services->saveFlusher = std::make_shared<service::SaveFlusher>();
  services->database = web::db::ParseConnectionString(context.options.ConnectionString);
  services->server = context.relay.serverOptions;
  services->listing = context.relay.serverListOptions;
  // Saves belong to players already in the game: a full server must not
  // lock them out.
  services->saveListing = context.relay.serverListOptions;
  services->saveListing.Enabled = false;
  // A web host started without the relay still answers the connect step; its
  // tickets then name a relay that does not exist.
  services->tickets = context.relay.ticketStore ? context.relay.ticketStore
                                                : std::make_shared<relay::ConnectionTicketStore>();
  services->connectedPlayers = ConnectedPlayers(context.relay);
  return services;
}

// The uptime counts from here, when the web host maps its routes.
std::shared_ptr<const service::AdminServices> MakeAdminServices(
    const host::WebContext& context, const platform::host::IClock* clock) {
  auto services = std::make_shared<service::AdminServices>();
  services->relay =
      context.relay.relayAccess ? context.relay.relayAccess : host::MakeNoRelayAccess();
  // A web host started without the relay's singletons still answers: nobody
  // holds a ticket and the log has no history.
  services->tickets = context.relay.ticketStore ? context.relay.ticketStore
                                                : std::make_shared<relay::ConnectionTicketStore>();
  services->logBuffer = context.relay.logBuffer ? context.relay.logBuffer
                                                : std::make_shared<relay::AdminPanelLogBuffer>();
  services->rights = std::make_shared<web::account::RightWatch>(web::db::SharedDatabase::For(
      web::db::ParseConnectionString(context.options.ConnectionString)));
  services->clock = clock;
  return services;
}

// The routes of several endpoint classes that share one group, in their order.
std::vector<routing::Route> Joined(std::vector<std::vector<routing::Route>> parts) {
  std::vector<routing::Route> routes;
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(routes));
  return routes;
}

routing::RouteOptions HostRouteOptions(const host::WebContext& context) {
  routing::RouteOptions options;
  const auto settings = web::db::ParseConnectionString(context.options.ConnectionString);
  // Held by the routes, so the writer and the pooled readers stay open
  // between requests; every other unit of work on the file shares them.
  auto database = web::db::SharedDatabase::For(settings);
  options.unitOfWork = [settings, database]() -> std::unique_ptr<web::db::IUnitOfWork> {
    if (database) return std::make_unique<web::db::UnitOfWork>(database);
    return std::make_unique<web::db::UnitOfWork>(settings);
  };
  options.throwOnBindingFailure = context.options.IsDevelopment();
  return options;
}

}  // namespace

std::vector<WebApiGroup> DeclareWebApiRoutes(const WebApiServiceSet& services) {
  const auto anonymous = host::GroupAccess::Anonymous();
  const auto signedIn = host::GroupAccess::Policy(host::kAnyAuthenticatedPolicy);
  const auto gameTicket = host::GroupAccess::Policy(host::kGameTicketPolicy);
  // The host's fallback policy, for the routes that name none of their own.
  const auto fallback = host::GroupAccess::Fallback();
  const auto& account = services.account;
  const auto& game = services.gameClient;
  const auto& admin = services.admin;
  std::vector<WebApiGroup> groups;
  groups.push_back({{"/api/setup", {"Setup"}, anonymous}, SetupRoutes(account)});
  groups.push_back({{"/api/mods", {"Mods"}, signedIn}, ModsRoutes(game)});
  groups.push_back({{"/api/save", {"Save"}, gameTicket}, service::SaveEndpoints::Routes(game)});
  groups.push_back({{"/api/game", {"Game"}, gameTicket}, service::GameEndpoints::Routes(game)});
  groups.push_back({{"/api/auth", {"Auth"}, fallback}, AuthRoutes(account)});
  groups.push_back({{"/api/admin", {"Admin"}, fallback},
                    Joined({service::ServerStatusEndpoints::PlayersRoutes(admin),
                            service::GamePlayersEndpoints::Routes(admin),
                            service::TerminalEndpoints::Routes(admin),
                            service::ServerStatusEndpoints::SettingsRoutes(admin)})});
  groups.push_back({{"/api/users", {"Users"}, fallback}, service::UsersRoutes()});
  return groups;
}

std::vector<host::EndpointGroup> MapWebApiRoutes(std::vector<WebApiGroup> groups,
                                                 routing::RouteOptions options) {
  const auto pipeline = routing::MakeRoutePipeline(std::move(options));
  std::vector<host::EndpointGroup> mapped;
  mapped.reserve(groups.size());
  for (auto& [head, routes] : groups) {
    mapped.push_back({std::move(head), routing::GroupMapping(std::move(routes), pipeline)});
  }
  return mapped;
}

host::WebStartSteps MakeWebStartSteps(const WebApiOptions& options) {
  const platform::host::IClock* clock = options.clock;
  auto account = std::make_shared<AccountState>(*clock);
  auto mods = std::make_shared<ModManagerSlot>();
  host::WebStartSteps steps;
  steps.prepareSetup = [account](const std::string& connectionString) {
    account->connectionString = connectionString;
    account->database =
        web::db::SharedDatabase::For(web::db::ParseConnectionString(connectionString));
    if (auto pins = CreateSetupPinIfNeeded(connectionString)) account->pins = std::move(pins);
  };
  // The stamp check reads the database only when it is due: every ten
  // minutes, or at once after this process changed the user's rights.
  steps.validatePrincipal = [account, clock](http::CookieValidateContext& context) {
    context.now = clock->UtcNow();
    const auto* changes = account->ChangedUsers();
    if (!context.principal || !SecurityStampValidator::ShouldValidate(context, changes)) return;
    auto unitOfWork = account->database
                          ? std::make_unique<web::db::UnitOfWork>(account->database)
                          : std::make_unique<web::db::UnitOfWork>(
                                web::db::ParseConnectionString(account->connectionString));
    web::db::UserRepository users(*unitOfWork);
    web::db::PermissionRepository permissions(*unitOfWork);
    SecurityStampValidator::ValidateAsync(context, users, permissions, changes);
  };
  // Asked before the request is dispatched: a check that is due is not run
  // on a connection's I/O thread. Same clock as the check itself.
  steps.validationMayWait = [account, clock](const http::AuthenticationTicket& ticket,
                                             std::chrono::system_clock::time_point) {
    return SecurityStampValidator::ShouldValidate(ticket, clock->UtcNow(), account->ChangedUsers());
  };
  steps.rebuildModCache = [mods](std::stop_token cancel) {
    if (const auto manager = mods->Get()) manager->RebuildModDownloadCacheAsync(cancel);
  };
  steps.endpoints = [account, mods, clock](const host::WebContext& context) {
    WebApiServiceSet services;
    services.account = MakeAccountServices(context, account, clock);
    services.gameClient = MakeGameClientServices(context, *mods);
    services.admin = MakeAdminServices(context, clock);
    return MapWebApiRoutes(DeclareWebApiRoutes(services), HostRouteOptions(context));
  };
  return steps;
}

}  // namespace web
