#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "web/db/BannedPlayerRepository.h"
#include "web/db/ConnectionString.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/routing/RelayCall.h"
#include "web/routing/WebFeatures.h"
#include "web/service/GameEndpoints.h"
#include "web/service/ModManager.h"
#include "web/service/PlayerAccessService.h"
#include "web/service/SaveEndpoints.h"
#include "web/service/SaveFolder.h"

namespace web::routing {

namespace {

using web::service::RelayServices;

// The mod registry the handlers read and the start-up step fills. The binder
// runs (while the routes are mapped) before the rebuild step, so the step
// always finds the manager of the host being started.
class ModManagerSlot {
 public:
  void Set(std::shared_ptr<web::service::ModManager> manager) {
    std::lock_guard lock(mutex_);
    manager_ = std::move(manager);
  }
  std::shared_ptr<web::service::ModManager> Get() const {
    std::lock_guard lock(mutex_);
    return manager_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<web::service::ModManager> manager_;
};

// Connected players as the relay's own admission counts them, read on the
// relay thread; none without a relay (the web host alone).
web::service::ConnectedPlayerCount ConnectedPlayers(const RelayServices& relay) {
  const auto access = relay.relayAccess;
  if (!access) return [] { return 0; };
  return [access] {
    try {
      return static_cast<int>(access->ConnectedPlayerCount());
    } catch (const web::service::RelayUnavailableError& e) {
      throw RelayThreadUnavailable(e.what());
    }
  };
}

void BindConnect(WebHandlers& handlers, const RelayServices& relay) {
  // A web host started without the relay still answers the connect step; its
  // tickets then name a relay that does not exist.
  auto tickets =
      relay.ticketStore ? relay.ticketStore : std::make_shared<relay::ConnectionTicketStore>();
  handlers.connect = [tickets, count = ConnectedPlayers(relay), server = relay.serverOptions,
                      listing = relay.serverListOptions](WebHandlers::Request& request,
                                                         WebHandlers::Uow& uow) -> HandlerResult {
    web::db::BannedPlayerRepository bans(uow);
    web::db::WhitelistedPlayerRepository whitelist(uow);
    web::db::UserRepository users(uow);
    web::db::SettingsRepository settings(uow);
    web::db::GamePlayerRepository players(uow);
    web::service::PlayerAccessService access(bans, whitelist, users, settings, count, server,
                                             listing);
    return web::service::GameEndpoints::HandleConnect(request, players, access, *tickets);
  };
}

void BindSaves(WebHandlers& handlers, const web::service::WebContext& context) {
  const std::filesystem::path base = context.executableFolder;
  // The save routes get no unit of work from the table; each request opens
  // its own for the access checks, which read the database only as far as
  // they get.
  const auto database = web::db::ParseConnectionString(context.options.ConnectionString);
  // The connect step's checks without its capacity check: saves belong to
  // players already in the game, and a full server must not lock them out.
  relay::ServerListOptions unlisted = context.relay.serverListOptions;
  unlisted.Enabled = false;
  const auto checked = [database, server = context.relay.serverOptions, unlisted](
                           WebHandlers::Request& request,
                           const std::function<HandlerResult()>& handler) -> HandlerResult {
    web::db::UnitOfWork uow(database);
    web::db::BannedPlayerRepository bans(uow);
    web::db::WhitelistedPlayerRepository whitelist(uow);
    web::db::UserRepository users(uow);
    web::db::SettingsRepository settings(uow);
    web::service::PlayerAccessService access(
        bans, whitelist, users, settings, [] { return 0; }, server, unlisted);
    if (auto refusal = web::service::SaveEndpoints::CheckSaveAccess(request, access)) {
      return refusal;
    }
    return handler();
  };
  handlers.getSave = [base, checked](WebHandlers::Request& request,
                                     const web::contract::SaveRoute& route) {
    return checked(request, [&]() -> HandlerResult {
      return web::service::SaveEndpoints::HandleGetSave(route.type, request, base);
    });
  };
  handlers.putSave = [base, database, checked](WebHandlers::Request& request,
                                               const web::contract::SaveRoute& route) {
    return checked(request, [&]() -> HandlerResult {
      web::db::UnitOfWork uow(database);
      web::db::BannedPlayerRepository bans(uow);
      return web::service::SaveEndpoints::HandlePutSave(route.type, request, base, bans);
    });
  };
}

void BindMods(WebHandlers& handlers, const std::shared_ptr<web::service::ModManager>& mods) {
  handlers.getMods = [mods](WebHandlers::Request&) -> HandlerResult {
    return web::service::ModsEndpoints::HandleGetMods(*mods);
  };
  handlers.downloadMod = [mods](WebHandlers::Request&,
                                const web::contract::ModRoute& route) -> HandlerResult {
    return web::service::ModsEndpoints::HandleDownloadMod(route.modId, *mods);
  };
}

}  // namespace

void AddGameClientFeatures(WebFeatureSet& features, const WebFeatureOptions&) {
  auto slot = std::make_shared<ModManagerSlot>();
  features.steps.rebuildModCache = [slot](std::stop_token cancel) {
    if (const auto mods = slot->Get()) mods->RebuildModDownloadCacheAsync(cancel);
  };
  features.binders.push_back(
      [slot](WebHandlers& handlers, const web::service::WebContext& context) {
        auto mods = std::make_shared<web::service::ModManager>(context.executableFolder);
        slot->Set(mods);
        BindMods(handlers, mods);
        // The binders run once while the host starts, before it listens: no
        // upload is under way, so what one left behind is a crash's.
        web::service::RemoveStaleTemporarySaves(
            context.executableFolder / web::service::kSavesFolder,
            platform::logging::Logger(std::string(web::service::kSaveFilesCategory)));
        BindSaves(handlers, context);
        BindConnect(handlers, context.relay);
      });
}

}  // namespace web::routing
