/*
 * Wires sign-in, first-run setup and user administration into the web host. AddAccountFeatures
 * makes one AccountState and hands it to the start-up steps and to the binder, which fills the
 * handler slots once the host's context exists. prepareSetup writes the connection string and the
 * PIN store into that state before requests arrive; the handlers and the session check read them
 * later. Handlers work on the unit of work they are given, while the session check opens its own.
 */
#include <memory>
#include <string>

#include "web/db/ConnectionString.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserRepository.h"
#include "web/routing/WebFeatures.h"
#include "web/service/AuthEndpoints.h"
#include "web/service/OidcClient.h"
#include "web/service/PkceStateStore.h"
#include "web/service/SecurityStampValidator.h"
#include "web/service/SetupPinStore.h"
#include "web/service/SetupService.h"
#include "web/service/SignInAvailability.h"
#include "web/service/UserAdministrationService.h"

namespace web::routing {

namespace http = platform::http;
namespace service = web::service;
namespace db = web::db;

namespace {

// What the account features share between their start-up steps and handlers.
// Written by the start-up steps before the listener opens, read-only after.
struct AccountState {
  explicit AccountState(const platform::host::IClock& clock) : pkce(clock) {}

  // Login and callback both get this store, so it has to be the same instance for the two halves
  // of a sign-in.
  service::PkceStateStore pkce;
  // Starts as a default store, so the PIN handlers have something to dereference when no setup PIN
  // was made.
  std::shared_ptr<service::SetupPinStore> pins = std::make_shared<service::SetupPinStore>();
  // Empty until prepareSetup has run; the session check opens its connection with it.
  std::string connectionString;
};

// The context is used only during this call: what the handlers need later is copied out or
// captured as shared pointers. The clock is a raw pointer and must outlive the handlers.
void BindAccountHandlers(WebHandlers& h, const service::WebContext& context,
                         const std::shared_ptr<AccountState>& state,
                         const platform::host::IClock* clock) {
  using Users = service::UserAdministrationService;
  using Request = http::Request;
  using Uow = db::IUnitOfWork;
  using UserRoute = web::contract::UserGuidRoute;
  const auto cookies = context.authentication.cookies;
  const auto sso = std::make_shared<const service::SsoOptions>(context.options.Sso);
  const auto oidc = std::make_shared<const service::OidcClient>(*sso);

  h.setupStatus = [](Request&, Uow& uow) -> HandlerResult {
    // Repositories are made per request over the handler's unit of work; where a handler makes
    // several, they all share that one.
    db::PermissionRepository permissions(uow);
    return service::SetupStatus(permissions);
  };
  h.verifyPin = [state, clock](Request& request, Uow& uow,
                               const web::contract::VerifyPinRequest& body) -> HandlerResult {
    db::PermissionRepository permissions(uow);
    return service::VerifyPin(request, *state->pins, permissions, body, clock->UtcNow());
  };

  // Takes no body, unlike verifyPin, but consults the same PIN store and clock.
  h.verifyPinRefusal = [state, clock](Request& request, Uow& uow) {
    db::PermissionRepository permissions(uow);
    return service::VerifyPinRefusal(request, *state->pins, permissions, clock->UtcNow());
  };

  // One instance serves all logins. An authority that is not configured is passed as an empty
  // string.
  auto availability = std::make_shared<service::SignInAvailability>(
      context.authentication.authority, sso->Authority.value_or(""), *clock);
  h.login = [state, oidc, availability](Request& request) -> HandlerResult {
    return service::AuthEndpoints::HandleLogin(request, state->pkce, *oidc, *availability);
  };
  h.callback = [state, oidc, cookies, sso, clock](Request& request, Uow& uow) -> HandlerResult {
    db::UserRepository users(uow);
    db::PermissionRepository permissions(uow);
    db::GamePlayerRepository gamePlayers(uow);
    // The clock is read once here, so the whole callback works with a single time.
    const service::CallbackServices services{state->pkce, *state->pins, *oidc,
                                             *cookies,    *sso,         clock->UtcNow()};
    return service::AuthEndpoints::HandleCallback(request, services, users, permissions,
                                                  gamePlayers);
  };
  h.logout = [cookies](Request& request) -> HandlerResult {
    return service::AuthEndpoints::HandleLogout(request, *cookies);
  };
  h.me = [](Request& request, Uow& uow) -> HandlerResult {
    db::UserRepository users(uow);
    return service::AuthEndpoints::HandleMe(request.user, users);
  };

  h.getUsers = [](Request&, Uow& uow) -> HandlerResult {
    db::UserRepository users(uow);
    db::PermissionRepository permissions(uow);
    return Users::ListUsers(users, permissions);
  };
  h.getUser = [](Request&, Uow& uow, const UserRoute& route) -> HandlerResult {
    db::UserRepository users(uow);
    db::PermissionRepository permissions(uow);
    return Users::GetUser(route.userGuid, users, permissions);
  };
  // The signed-in user goes along with the route's GUID, so the service can tell who acts from who
  // is acted on; the other changes to users below do the same.
  h.deleteUser = [](Request& request, Uow& uow, const UserRoute& route) -> HandlerResult {
    db::UserRepository users(uow);
    return Users::DeleteUser(route.userGuid, request.user, users);
  };
  h.updatePermissions = [](Request& request, Uow& uow, const UserRoute& route,
                           const web::contract::UpdatePermissionsRequest& body) -> HandlerResult {
    db::UserRepository users(uow);
    db::PermissionRepository permissions(uow);
    return Users::UpdatePermissions(route.userGuid, request.user, body, users, permissions);
  };
  h.updateSuperuser = [](Request& request, Uow& uow, const UserRoute& route,
                         const web::contract::UpdateSuperuserRequest& body) -> HandlerResult {
    db::UserRepository users(uow);
    return Users::UpdateSuperuser(route.userGuid, request.user, body, users);
  };
  h.grantAdmin = [](Request& request, Uow& uow, const UserRoute& route) -> HandlerResult {
    db::UserRepository users(uow);
    db::GamePlayerRepository gamePlayers(uow);
    db::PermissionRepository permissions(uow);
    return Users::GrantAdmin(route.userGuid, request.user, users, gamePlayers, permissions);
  };
  h.revokeAdmin = [](Request& request, Uow& uow, const UserRoute& route) -> HandlerResult {
    db::UserRepository users(uow);
    return Users::RevokeAdmin(route.userGuid, request.user, users);
  };
}

}  // namespace

void AddAccountFeatures(WebFeatureSet& features, const WebFeatureOptions& options) {
  const platform::host::IClock* clock = options.clock;
  // Every closure below that needs the state holds a shared pointer to it, so it lives as long as
  // the last of them.
  auto state = std::make_shared<AccountState>(*clock);

  // Writes without a lock, which holds only because the web host runs this step before it opens
  // its listener.
  features.steps.prepareSetup = [state](const std::string& connectionString) {
    state->connectionString = connectionString;
    // A null result means no PIN was made and keeps the default store. Handlers look up
    // state->pins on each request, so they find a replacement made here.
    if (auto pins = service::CreateSetupPinIfNeeded(connectionString))
      state->pins = std::move(pins);
  };
  // The stamp check reads the database only when it is due, on a connection of its own.
  features.steps.validatePrincipal = [state, clock](http::CookieValidateContext& context) {
    // Set before the context is passed on, so the due test and the validation both get this
    // clock's time.
    context.now = clock->UtcNow();
    // Without a principal, or when the check is not due, the context's principal is left alone and
    // no database is opened.
    if (!context.principal || !service::SecurityStampValidator::ShouldValidate(context)) return;
    // Declared before the repositories that refer to it, so it is destroyed after them, at the end
    // of the check.
    db::UnitOfWork unitOfWork(db::ParseConnectionString(state->connectionString));
    db::UserRepository users(unitOfWork);
    db::PermissionRepository permissions(unitOfWork);
    service::SecurityStampValidator::ValidateAsync(context, users, permissions);
  };
  // Asked before the request is dispatched: a check that is due is not run
  // on a connection's I/O thread. Same clock as the check itself.
  features.steps.validationMayWait = [clock](const http::AuthenticationTicket& ticket,
                                             std::chrono::system_clock::time_point) {
    // The time passed in is ignored. Judged by another clock, a check could be called not due here
    // and still turn out due in validatePrincipal, which would then read the database on the I/O
    // thread.
    return service::SecurityStampValidator::ShouldValidate(ticket, clock->UtcNow());
  };
  // Binders add up across features, whereas the steps above are assigned and replace what was set
  // before. The binder runs later, when the context with the cookie handler and the authority is
  // there.
  features.binders.push_back(
      [state, clock](WebHandlers& handlers, const service::WebContext& context) {
        BindAccountHandlers(handlers, context, state, clock);
      });
}

}  // namespace web::routing
