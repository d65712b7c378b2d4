/*
 * Fills the admin slots of the web host's handler table: players, bans, kicks, whitelist,
 * settings, status and the log terminal. AddAdminFeatures queues a binder; when it runs, it builds
 * one AdminState, and three Bind functions store lambdas that share it. On a request, a lambda
 * builds the repositories it needs over that request's unit of work and passes them, with the
 * shared objects, to an endpoint function. Handlers that are given the relay run through OnRelay,
 * which turns an unavailable relay into the routing layer's own exception.
 */
#include <memory>
#include <utility>

#include "relay/logging/AdminPanelLogBuffer.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/routing/RelayCall.h"
#include "web/routing/WebFeatures.h"
#include "web/service/GamePlayersEndpoints.h"
#include "web/service/RelayAccess.h"
#include "web/service/ServerStatusEndpoints.h"
#include "web/service/TerminalEndpoints.h"
#include "web/service/UptimeTracker.h"

namespace web::routing {

namespace {

namespace service = web::service;
namespace gp = web::service::GamePlayersEndpoints;
namespace status = web::service::ServerStatusEndpoints;
namespace terminal = web::service::TerminalEndpoints;
using Request = platform::http::Request;
using Uow = web::db::IUnitOfWork;
using UserRoute = web::contract::UserGuidRoute;

// What the admin handlers share for the life of the web host.
struct AdminState {
  // MakeState puts a fallback in place of a null pointer here and in the next two fields, so the
  // handlers dereference them without a check.
  std::shared_ptr<service::IRelayAccess> relay;
  std::shared_ptr<relay::ConnectionTicketStore> tickets;
  std::shared_ptr<relay::AdminPanelLogBuffer> logBuffer;
  service::UptimeTracker uptime;
  // Borrowed, not owned: the clock given in the feature options must outlive every handler that
  // holds this state.
  const platform::host::IClock* clock = nullptr;
};

// A relay thread that does not serve the call is the route pipeline's 503.
template <class F>
HandlerResult OnRelay(F&& call) {
  // The call runs once, on the spot, and its result is returned as it is. RelayUnavailableError is
  // the one exception translated here; anything else passes through to the route pipeline
  // unchanged.
  try {
    return std::forward<F>(call)();
  } catch (const service::RelayUnavailableError& e) {
    throw RelayThreadUnavailable(e.what());
  }
}

// Builds a fresh state on each call, so two hosts started in one process would share a ticket
// store or log buffer only if their contexts name the same one.
std::shared_ptr<AdminState> MakeState(const service::WebContext& context,
                                      const platform::host::IClock* clock) {
  auto state = std::make_shared<AdminState>();
  state->relay =
      context.relay.relayAccess ? context.relay.relayAccess : service::MakeNoRelayAccess();
  // A web host started without the relay's singletons still answers: nobody
  // holds a ticket and the log has no history.
  state->tickets = context.relay.ticketStore ? context.relay.ticketStore
                                             : std::make_shared<relay::ConnectionTicketStore>();
  state->logBuffer = context.relay.logBuffer ? context.relay.logBuffer
                                             : std::make_shared<relay::AdminPanelLogBuffer>();
  state->clock = clock;
  return state;
}

// The lambdas hold the state by shared_ptr, which keeps it alive after the binder returns.
// Repositories are made inside each handler because they work on the unit of work of a single
// request and must not be kept between requests.
void BindGamePlayers(WebHandlers& h, const std::shared_ptr<AdminState>& s) {
  h.gamePlayers = [s](Request&, Uow& uow, const gp::PlayersQuery& query) -> HandlerResult {
    web::db::GamePlayerRepository players(uow);
    web::db::WhitelistedPlayerRepository whitelist(uow);
    web::db::BannedPlayerRepository bans(uow);
    web::db::UserRepository users(uow);
    const gp::ListServices services{players, whitelist, bans, users, *s->relay};
    // Capturing by reference is sound because OnRelay finishes the call before it returns, while
    // the repositories are still on this handler's stack.
    return OnRelay([&] { return gp::HandleGetPlayers(services, query, *s->clock); });
  };
  // The body is optional here, so a request without one still reaches HandleBan, which gets the
  // empty value. The acting user and the ticket store go along with the ban itself.
  h.ban = [s](Request& request, Uow& uow, const UserRoute& route,
              const std::optional<web::contract::BanPlayerRequest>& body) -> HandlerResult {
    web::db::GamePlayerRepository players(uow);
    web::db::BannedPlayerRepository bans(uow);
    return OnRelay([&] {
      return gp::HandleBan(route.userGuid, body, request.user, players, bans, *s->relay,
                           *s->tickets);
    });
  };
  // Works on the database alone: it captures no state and needs no OnRelay, so an unban does not
  // depend on the relay thread.
  h.unban = [](Request&, Uow& uow, const UserRoute& route) -> HandlerResult {
    web::db::BannedPlayerRepository bans(uow);
    return gp::HandleUnban(route.userGuid, bans);
  };
  h.kick = [s](Request& request, Uow& uow, const UserRoute& route) -> HandlerResult {
    web::db::GamePlayerRepository players(uow);
    return OnRelay([&] {
      return gp::HandleKick(route.userGuid, request.user, players, *s->relay, *s->tickets);
    });
  };
  h.whitelist =
      [](Request& request, Uow& uow, const UserRoute& route,
         const std::optional<web::contract::WhitelistPlayerRequest>& body) -> HandlerResult {
    web::db::GamePlayerRepository players(uow);
    web::db::WhitelistedPlayerRepository whitelist(uow);
    return gp::HandleWhitelist(route.userGuid, body, request.user, players, whitelist);
  };
  // Unlike whitelist, this one is also given the ticket store, so it has to capture the state.
  h.unwhitelist = [s](Request&, Uow& uow, const UserRoute& route) -> HandlerResult {
    web::db::WhitelistedPlayerRepository whitelist(uow);
    return gp::HandleUnwhitelist(route.userGuid, whitelist, *s->tickets);
  };
}

void BindStatusAndSettings(WebHandlers& h, const std::shared_ptr<AdminState>& s) {
  h.playersOnline = [s](Request&) -> HandlerResult {
    return OnRelay([&] { return status::HandleGetPlayersOnline(*s->relay); });
  };
  // Takes neither the relay nor a unit of work, so the status can be answered while the relay is
  // unavailable.
  h.status = [s](Request&) -> HandlerResult {
    return status::HandleGetStatus(s->uptime, status::MachineHostName());
  };
  h.getSettings = [](Request&, Uow& uow) -> HandlerResult {
    web::db::SettingsRepository settings(uow);
    return status::HandleGetSettings(settings);
  };
  h.updateSetting = [s](Request&, Uow& uow,
                        const web::contract::UpdateSettingRequest& body) -> HandlerResult {
    web::db::SettingsRepository settings(uow);
    web::db::WhitelistedPlayerRepository whitelist(uow);
    return status::HandleUpdateSetting(body, settings, whitelist, *s->tickets);
  };
}

void BindTerminal(WebHandlers& h, const std::shared_ptr<AdminState>& s) {
  // Hands over the shared pointer itself, where clearLogs passes a plain reference, so the callee
  // can hold on to the buffer beyond this call.
  h.streamLogs = [s](Request&) -> HandlerResult {
    return terminal::HandleStreamLogs(s->logBuffer);
  };
  h.clearLogs = [s](Request&) -> HandlerResult { return terminal::HandleClearLogs(*s->logBuffer); };
}

}  // namespace

// Nothing is built yet at this point. The clock pointer is copied out of the options because the
// binder runs later, when the options object may be gone.
void AddAdminFeatures(WebFeatureSet& features, const WebFeatureOptions& options) {
  features.binders.push_back(
      [clock = options.clock](WebHandlers& handlers, const service::WebContext& context) {
        // The uptime counts from here, when the web host maps its routes.
        const auto state = MakeState(context, clock);
        BindGamePlayers(handlers, state);
        BindStatusAndSettings(handlers, state);
        BindTerminal(handlers, state);
      });
}

}  // namespace web::routing
