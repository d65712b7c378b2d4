/*
 * Carries a sign-in from the first redirect to the session cookie. HandleLogin stores an attempt
 * in the PKCE store and sends the browser to the authority with a login cookie; the authority
 * sends it back to HandleCallback, which redeems the attempt, exchanges the code, reads the ID
 * token, updates the user's rows and signs in. The attempt store and the setup pins are shared
 * between requests, while the repositories belong to one request's unit of work. Refusals in login
 * and callback become redirects to the login page, whereas HandleMe answers with a status.
 * AuthRoutes binds the handlers to their paths.
 */
#include "web/account/AuthEndpoints.h"

#include "platform/http/Cookies.h"
#include "platform/http/Url.h"
#include "platform/io/Guid.h"
#include "web/account/AccountServices.h"
#include "web/account/IdToken.h"
#include "web/account/SetupService.h"
#include "web/contract/Contract.h"
#include "web/contract/Error.h"
#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/host/RateLimits.h"

namespace web::account {

namespace http = platform::http;
namespace contract = web::contract;
namespace codes = contract::ErrorCodes;

namespace {

http::Response Redirect(std::string location) {
  auto response = http::Response::Status(302);
  response.headers.Set("Location", std::move(location));
  return response;
}

// The error page of our own site; the reason is always escaped, so an
// authority's text can neither add query members nor leave the site.
http::Response Fail(std::string_view reason) {
  // kLoginErrorPage already ends in "error=", so the reason becomes that member's value: "a&b=c"
  // is sent as "a%26b%3Dc".
  return Redirect(std::string(kLoginErrorPage) + EscapeDataString(reason));
}

// The sign-in callback's answer when its stored change failed at the disk. A sign-in whose
// sync failed is in force: it keeps its session cookie and lands on the login page's note, which
// the panel shows once it is open. A refusal the handler gave stays as it was; a sign-in of which
// nothing was stored gives no session.
http::Response WriteFailurePage(std::string_view code, std::optional<http::Response> answered) {
  // Fail builds a new response, so for the other codes the handler's answer is dropped together
  // with its cookies.
  if (!answered || code != codes::ServerNotDurable) return Fail(code);
  // Only a completed callback redirects to "/"; a refusal's Location starts with kLoginErrorPage.
  // That difference tells the two apart here, so the success redirect in Callback must stay
  // exactly "/".
  if (answered->headers.Get("Location") == "/") {
    answered->headers.Set("Location", std::string(kLoginErrorPage) + EscapeDataString(code));
  }
  return std::move(*answered);
}

// Max-Age equals the lifetime of a stored attempt, so the cookie is not kept beyond the time its
// newest attempt could be redeemed. Secure follows the request, because a browser would not send a
// secure cookie back over plain http.
http::SetCookie LoginCookie(const http::Request& request, std::string value) {
  http::SetCookie cookie;
  cookie.name = std::string(kLoginCookieName);
  cookie.value = std::move(value);
  cookie.path = std::string(kLoginCookiePath);
  cookie.maxAge = std::chrono::duration_cast<std::chrono::seconds>(kLoginAttemptLifetime);
  cookie.httpOnly = true;
  cookie.secure = request.secure;
  // Lax: the authority sends the browser back with a top-level GET, which carries it.
  cookie.sameSite = http::SameSite::Lax;
  return cookie;
}

// A browser drops a cookie only when name and path match the ones it was set with, so the caller
// must pass that same path: kLoginCookiePath for the login cookie.
http::SetCookie DeletedCookie(const http::Request& request, std::string_view name,
                              std::string_view path) {
  auto cookie = http::SetCookie::Delete(std::string(name), std::string(path));
  cookie.httpOnly = true;
  cookie.secure = request.secure;
  cookie.sameSite = http::SameSite::Lax;
  return cookie;
}

// Folds an absent and an empty value into one case, so callers test with empty() alone; a query
// with a bare "error=" thus counts as having no error.
std::string NonEmpty(const std::optional<std::string>& value) {
  return value && !value->empty() ? *value : std::string();
}

// Built once, on the first call; the static lives until the program ends, so the reference stays
// valid for callers.
const std::vector<std::string>& AllPermissions() {
  static const std::vector<std::string> all(host::Permission::All.begin(),
                                            host::Permission::All.end());
  return all;
}

// The first superuser: a new row, or (an account that signed in before setup
// finished) its existing row promoted. Both get all five permissions.
void CreateFirstSuperuser(web::db::IUserRepository& users,
                          web::db::IPermissionRepository& permissions,
                          const std::optional<web::db::UserEntity>& existing,
                          const std::string& subjectId, const std::string& name,
                          const std::optional<std::string>& picture) {
  // The existing row is changed in place and keeps its id. The caller's `existing` is a copy from
  // before these writes, which is why Callback reads the user again before it signs in.
  if (existing) {
    users.UpdateLoginAsync(subjectId, name, picture);
    users.UpdateSuperuserAsync(existing->Id, true);
    permissions.SetPermissionsAsync(existing->Id, AllPermissions());
    users.UpdateSecurityStampAsync(existing->Id);
    return;
  }
  // The insert has to come first, because its result is the id under which the permissions are
  // stored.
  const auto id = users.InsertAsync(subjectId, name, picture, true);
  permissions.SetPermissionsAsync(id, AllPermissions());
}

// Returns at the first check that fails, and writes nothing to the repositories until the ID token
// has been accepted. Cookies to delete are collected in `cookies` instead of being put on a
// response, because a refusal builds its own: a setup cookie whose token was consumed must go even
// if a later check refuses the sign-in.
http::Response Callback(http::Request& request, const CallbackServices& services,
                        web::db::IUserRepository& users,
                        web::db::IPermissionRepository& permissions,
                        web::db::IGamePlayerRepository& gamePlayers,
                        std::vector<http::SetCookie>& cookies) {
  const auto query = http::QueryString::Parse(request.query);
  const auto error = NonEmpty(query.First("error"));
  // The authority reports its own refusal in the query. The description is preferred as the fuller
  // text; "access_denied" without one leads to "/login?error=access_denied". The attempt is not
  // redeemed on this path and stays in the store until it expires or is evicted.
  if (!error.empty()) {
    const auto description = NonEmpty(query.First("error_description"));
    return Fail(description.empty() ? error : description);
  }
  const auto code = NonEmpty(query.First("code"));
  const auto state = NonEmpty(query.First("state"));
  if (code.empty() || state.empty()) return Fail(codes::AuthMissingParams);

  // Only an attempt that this browser started, and only that one.
  const auto browser = request.Cookie(kLoginCookieName);
  // Retrieve removes the attempt it returns, so reloading the callback address ends in
  // AuthInvalidState, also when a later step here failed. A new try has to start at the login
  // route.
  const auto attempt = browser ? services.pkce.Retrieve(state, *browser) : std::nullopt;
  if (!attempt) return Fail(codes::AuthInvalidState);

  // The authority compares this address with the one given at the authorize step, so it is built
  // by the same function as in HandleLogin. A browser that started under one host name and
  // returned under another would not match.
  const auto redirectUri = AuthEndpoints::BuildRedirectUri(request);
  const auto tokens = services.oidc.ExchangeCodeAsync(code, redirectUri, attempt->CodeVerifier);
  // An answer without an ID token has three forms: none at all when the request failed, a record
  // with the authority's error, or a record with neither. The authority's own words win over our
  // general code.
  if (!tokens || NonEmpty(tokens->IdToken).empty()) {
    if (tokens && !NonEmpty(tokens->ErrorDescription).empty())
      return Fail(*tokens->ErrorDescription);
    if (tokens && !NonEmpty(tokens->Error).empty()) return Fail(*tokens->Error);
    return Fail(codes::AuthTokenExchangeFailed);
  }

  const IdTokenExpectations expected{services.sso.Authority.value_or(""), services.sso.ClientId,
                                     services.now};
  const auto claims = ReadIdToken(*tokens->IdToken, expected);
  if (!claims || !claims->Sub) return Fail(codes::AuthInvalidIdToken);
  // The subject has to be a GUID. Parsing it and writing it out again gives one spelling, so the
  // row is found however the authority writes its letters.
  const auto subject = platform::io::Guid::TryParse(*claims->Sub);
  if (!subject) return Fail(codes::AuthInvalidIdToken);
  const std::string subjectId = subject->ToString();
  const std::string name = claims->Name.value_or(std::string(kUnknownUserName));

  bool setupDone = false;
  // A matching setup cookie turns this sign-in into the end of setup. Without one, the extra
  // lookup is skipped and the sign-in is an ordinary one.
  if (const auto setupCookie = request.Cookie(kSetupCookieName);
      setupCookie && services.pins.TokenMatches(*setupCookie)) {
    const auto existing = users.GetBySubjectIdAsync(subjectId);
    // A disabled account cannot finish setup: it would close setup with
    // nobody able to sign in.
    if ((!existing || existing->IsActive) && services.pins.ConsumeToken(*setupCookie)) {
      CreateFirstSuperuser(users, permissions, existing, subjectId, name, claims->Picture);
      cookies.push_back(DeletedCookie(request, kSetupCookieName, "/"));
      setupDone = true;
    }
  }
  // Skipped after setup, where CreateFirstSuperuser has already stored the same name and picture.
  if (!setupDone) users.UpdateLoginAsync(subjectId, name, claims->Picture);

  // Read after the writes, so that the session is built from the row as it now stands, including a
  // superuser flag set a moment ago.
  const auto user = users.GetBySubjectIdAsync(subjectId);
  if (!user) return Fail(codes::AuthUserNotFound);
  if (!user->IsActive) return Fail(codes::AuthAccountDisabled);

  // Gets the name claim as it came, so a missing name stays missing here instead of becoming
  // kUnknownUserName as in the user's row. Coming after the checks above, it is not reached for a
  // disabled account.
  gamePlayers.RegisterSeenAsync(subjectId, claims->Name, claims->Picture);
  const auto names = permissions.GetPermissionsAsync(user->Id);
  auto response = Redirect("/");
  AuthEndpoints::SignInWithClaims(request, response, services.cookies, *user, names);
  return response;
}

}  // namespace

// The Host value is copied as it came, with its port if it has one; a request without the header
// gives an address with an empty host.
std::string AuthEndpoints::BuildRedirectUri(const Request& request) {
  const auto host = request.Header("Host").value_or("");
  return std::string(request.secure ? "https" : "http") + "://" + std::string(host) +
         std::string(kCallbackPath);
}

// Writes the session into `response`, so the caller must pass the very response it will return.
// The claims come from the row and permissions as given; nothing is read again here.
void AuthEndpoints::SignInWithClaims(const Request& request, Response& response,
                                     const http::CookieAuthenticationHandler& cookies,
                                     const web::db::UserEntity& user,
                                     const std::vector<std::string>& permissions) {
  const http::ClaimsPrincipal principal(host::BuildClaimsIdentity(user, permissions));
  cookies.SignIn(request, response, principal);
}

http::Response AuthEndpoints::HandleLogin(Request& request, PkceStateStore& pkce,
                                          const IOidcClient& oidc,
                                          SignInAvailability& availability) {
  // Asked before Generate, so that a login which cannot go on leaves no attempt behind to count
  // against the store's limits.
  if (!availability.CanSignIn()) return Fail(codes::AuthProviderUnavailable);
  // The browser's binding, when it has attempts pending, serves this one too.
  const auto attempt =
      pkce.Generate(host::GetSourceKey(request), request.Cookie(kLoginCookieName).value_or(""));
  // Only the state and the challenge travel through the browser. The verifier stays in the store
  // until the callback sends it to the token endpoint, where it proves that both steps belong
  // together.
  auto response = Redirect(
      oidc.BuildAuthorizeUrl(BuildRedirectUri(request), attempt.State, attempt.CodeChallenge));
  // Sent on each login, even when the binding is unchanged, because that restarts Max-Age and lets
  // the cookie last as long as the newest attempt.
  response.AppendCookie(LoginCookie(request, attempt.BrowserBinding));
  return response;
}

http::Response AuthEndpoints::HandleProvider(SignInAvailability& availability) {
  return http::Response::Json(
      200, availability.WouldSignIn() ? R"({"reachable":true})" : R"({"reachable":false})");
}

http::Response AuthEndpoints::HandleCallback(Request& request, const CallbackServices& services,
                                             web::db::IUserRepository& users,
                                             web::db::IPermissionRepository& permissions,
                                             web::db::IGamePlayerRepository& gamePlayers) {
  std::vector<http::SetCookie> cookies;
  auto response = Callback(request, services, users, permissions, gamePlayers, cookies);
  // The binding goes once no attempt of this browser is left to complete;
  // until then the other tabs' callbacks still need it.
  const auto browser = request.Cookie(kLoginCookieName);
  // Asked after Callback, which may have redeemed the last attempt. With two tabs signing in, the
  // first callback still finds one pending and keeps the cookie; the second finds none and deletes
  // it.
  if (browser && !services.pkce.HasPending(*browser)) {
    response.AppendCookie(DeletedCookie(request, kLoginCookieName, kLoginCookiePath));
  }
  for (const auto& cookie : cookies) response.AppendCookie(cookie);
  return response;
}

http::Response AuthEndpoints::HandleLogout(Request& request,
                                           const http::CookieAuthenticationHandler& cookies) {
  // There is no check for a session, so a repeated logout is answered with 200 as well.
  auto response = http::Response::Status(200);
  cookies.SignOut(request, response);
  return response;
}

http::Response AuthEndpoints::HandleMe(const http::ClaimsPrincipal& principal,
                                       web::db::IUserRepository& users) {
  const auto id = host::GetUserId(principal);
  // The two 401 answers differ: this one is bare, while the one for an id without a row carries a
  // header with the reason, so the client can tell that its account is gone.
  if (!id) return http::Response::Status(401);
  const auto user = users.GetByIdAsync(*id);
  if (!user) {
    auto response = http::Response::Status(401);
    response.headers.Set(std::string(host::kSessionEndedHeader),
                         std::string(host::SessionEnded::Account));
    return response;
  }
  // The identity comes from the row just read, but the permissions come from the principal's
  // claims, not from the permission table.
  return http::Response::Json(
      200, contract::Write(AuthMeFromEntity(*user, host::GetPermissions(principal)),
                           contract::Settings::WebApi));
}

contract::AuthMeResponse AuthMeFromEntity(const web::db::UserEntity& user,
                                          std::vector<std::string> permissions) {
  return {host::UserIdentityOf(user, std::move(permissions))};
}

std::vector<web::routing::Route> AuthRoutes(std::shared_ptr<const AccountServices> services) {
  using web::routing::MakeRoute;
  using Uow = web::db::IUnitOfWork;
  // `s` is a reference, yet the [s] captures below copy the shared_ptr itself, so those handlers
  // keep the services alive after this function has returned.
  const auto& s = services;
  return {
      MakeRoute("GET", "/login",
                [s](http::Request& request) {
                  return AuthEndpoints::HandleLogin(request, s->state->pkce, *s->oidc,
                                                    *s->availability);
                })
          .Anonymous()
          .CallsOut(),
      MakeRoute("GET", "/provider",
                [s](http::Request&) { return AuthEndpoints::HandleProvider(*s->availability); })
          .Anonymous()
          .CallsOut(),
      MakeRoute("GET", "/callback",
                [s](http::Request& request, Uow& uow) {
                  // Kept in a local until the handler returns, so it spans the token exchange and
                  // the writes. It is taken before the attempt is looked up: a callback refused as
                  // busy leaves its attempt pending.
                  const auto slot = s->state->callbacks.TryTake(host::GetSourceKey(request));
                  if (!slot) return Fail(codes::ServerBusy);
                  // The token exchange runs before the first statement, so
                  // the transaction's write lock is not held while it waits.
                  web::db::UserRepository users(uow);
                  web::db::PermissionRepository permissions(uow);
                  web::db::GamePlayerRepository gamePlayers(uow);
                  // The time is read once here, before the exchange, so the wait for the authority
                  // does not count against the token's expiry. The other members are references
                  // into `s`, which outlives the call.
                  const CallbackServices callback{s->state->pkce, *s->state->pins,
                                                  *s->oidc,       *s->cookies,
                                                  *s->sso,        s->clock->UtcNow()};
                  return AuthEndpoints::HandleCallback(request, callback, users, permissions,
                                                       gamePlayers);
                })
          .Anonymous()
          .CallsOut()
          .InTransaction()
          .WriteFailurePage(WriteFailurePage),
      MakeRoute(
          "POST", "/logout",
          [s](http::Request& request) { return AuthEndpoints::HandleLogout(request, *s->cookies); })
          .Anonymous(),
      MakeRoute("GET", "/me",
                [](http::Request& request, Uow& uow) {
                  // The one route here without Anonymous, since its answer is about the request's
                  // own principal.
                  web::db::UserRepository users(uow);
                  return AuthEndpoints::HandleMe(request.user, users);
                })
          .Waits(),
  };
}

}  // namespace web::account
