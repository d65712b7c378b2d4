/*
 * Builds the authentication schemes and the authorization policies that routes refer to by name.
 * ConfigureAuthentication sets up the handlers for the session cookie, game tickets and API keys,
 * registers them under their scheme names, then adds policies that use those names. The cookie
 * policy is both the default and the fallback, so a route without a rule of its own needs a
 * signed-in administrator. When the cookie scheme turns a caller away, API paths get a status and
 * other paths a redirect to a page.
 */
#include "web/host/WebAuthentication.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/http/Headers.h"
#include "web/contract/Contract.h"
#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::host {
namespace http = platform::http;
namespace contract = web::contract;
namespace {

constexpr std::string_view kTicketPurpose = "web.service.session-cookie.v1";

void Redirect(http::Request& request, http::Response& response, std::string_view page) {
  response.status = 302;
  // The path and query are encoded as one value, so their own "?" and "&" stay inside the
  // ReturnUrl parameter: "/users?page=2" becomes "%2Fusers%3Fpage%3D2".
  const std::string returnUrl = request.path + (request.query.empty() ? "" : "?" + request.query);
  response.headers.Set("Location",
                       std::string(page) + "?ReturnUrl=" +
                           boost::urls::encode(returnUrl, boost::urls::unreserved_chars));
}

std::string_view SessionEndedReason(const http::AuthenticateResult& result) {
  // Only a failure carries a cause, so any other result is reported as an absent session. A
  // failure with a cause not listed below counts as unreadable.
  if (result.kind != http::AuthenticateResult::Kind::Failure) return SessionEnded::Absent;
  if (result.failure == http::kCookieExpired) return SessionEnded::Expired;
  if (result.failure == http::kCookiePrincipalRefused) return SessionEnded::Account;
  return SessionEnded::Unreadable;
}

http::AuthorizationRequirement PermissionRequirement(std::string permission) {
  // The returned function outlives this call, so it owns its copy of the permission name.
  return [permission = std::move(permission)](const http::ClaimsPrincipal& user,
                                              const http::Request&) {
    // A superuser passes without a look at the permission claims, so a session issued before a new
    // permission was added to the list still works for it.
    if (IsSuperuser(user)) return true;
    return user.HasClaim([&](const http::Claim& c) {
      return http::EqualsIgnoreCase(c.type, kPermissionClaimType) && c.value == permission;
    });
  };
}

}  // namespace

bool IsApiPath(std::string_view path) {
  // The slash in the second test keeps a path such as "/apiary" out, while "/API/users" counts
  // because case is ignored.
  return http::EqualsIgnoreCase(path, "/api") || http::StartsWithIgnoreCase(path, "/api/");
}

WebAuthentication ConfigureAuthentication(const WebAuthenticationOptions& options) {
  WebAuthentication result;
  result.authentication = std::make_shared<http::AuthenticationService>();
  result.policies = std::make_shared<http::AuthorizationPolicies>();

  http::CookieAuthenticationOptions cookie;
  cookie.scheme = std::string(kCookieScheme);
  cookie.cookieName = std::string(kSessionCookieName);
  cookie.lifetime = std::chrono::hours(24 * 7);
  cookie.slidingExpiration = true;
  cookie.onValidatePrincipal = options.validatePrincipal;
  cookie.validationMayWait = options.validationMayWait;
  cookie.clock = options.clock;
  // A script calling the API has no use for a login page, so it gets 401 with a header that says
  // why the session ended. A page request goes to the login page and carries its own address to
  // come back to.
  cookie.onRedirectToLogin = [](http::Request& request, http::Response& response,
                                const http::AuthenticateResult& result) {
    if (IsApiPath(request.path)) {
      response.status = 401;
      response.headers.Set(std::string(kSessionEndedHeader),
                           std::string(SessionEndedReason(result)));
    } else {
      Redirect(request, response, "/Account/Login");
    }
  };
  // The caller is signed in here but not allowed, hence 403 rather than 401 and no header about an
  // ended session.
  cookie.onRedirectToAccessDenied = [](http::Request& request, http::Response& response) {
    if (IsApiPath(request.path)) {
      response.status = 403;
    } else {
      Redirect(request, response, "/Account/AccessDenied");
    }
  };
  // This must come before the key is loaded, since a key file cannot be created in a folder that
  // does not exist. It throws when the folder cannot be made, which ends the configuration.
  std::filesystem::create_directories(options.dataFolder);
  // The key is kept in a file so that cookies issued before a restart can still be read after it.
  const auto key = http::LoadOrCreateKeyFile(options.dataFolder / kSessionKeyFileName);
  result.cookies = std::make_shared<http::CookieAuthenticationHandler>(
      cookie, std::make_shared<http::TicketProtector>(key, std::string(kTicketPurpose)));

  http::OpenIdConfigurationManager::Options authority;
  authority.authority = options.sso.Authority.value_or("");
  authority.client.caBundlePath = options.sso.CaBundlePath.value_or("");
  result.authority = std::make_shared<http::OpenIdConfigurationManager>(authority);
  // The validator gets the same authority text as the configuration manager, so tickets are judged
  // by the authority whose configuration is fetched. options.clock is dereferenced here and must
  // not be null.
  auto validator = std::make_shared<http::JwtValidator>(
      http::JwtValidationParameters{authority.authority, std::string(kGameTicketAudience),
                                    std::chrono::minutes(5)},
      result.authority, *options.clock);

  result.authentication->AddScheme(std::string(kCookieScheme), result.cookies);
  result.authentication->AddScheme(
      std::string(kGameTicketScheme), std::make_shared<http::JwtBearerHandler>(validator, [] {
        // A game ticket that cannot be checked yet: busy, not bad.
        return http::Response::Json(
            503, contract::Write(contract::Error(contract::ErrorCodes::ServerBusy),
                                 contract::Settings::Context));
      }));
  // When no key provider is given, a default-built one takes its place, so the scheme is still
  // registered and the policy below that names it still finds it.
  result.authentication->AddScheme(
      std::string(kApiKeyScheme),
      std::make_shared<ApiKeyAuthenticationHandler>(
          options.apiKeys ? options.apiKeys : std::make_shared<ApiKeyProvider>()));
  result.authentication->SetDefaultScheme(std::string(kCookieScheme));

  auto session = std::make_shared<http::AuthorizationPolicy>();
  session->schemes = {std::string(kCookieScheme)};
  session->requireAuthenticatedUser = true;
  result.policies->SetDefault(session);
  result.policies->SetFallback(session);

  http::AuthorizationPolicy game;
  game.schemes = {std::string(kGameTicketScheme)};
  game.requireAuthenticatedUser = true;
  // Being authenticated is not enough here: the ticket must also hold the game scope, with the
  // claim's type matched in any case and its value exactly.
  game.requirements.push_back([](const http::ClaimsPrincipal& user, const http::Request&) {
    return user.HasClaim([](const http::Claim& c) {
      return http::EqualsIgnoreCase(c.type, "scope") && c.value == kGameTicketScope;
    });
  });
  result.policies->Add(std::string(kGameTicketPolicy), game);

  // Unlike the game policy this one asks for no scope, so it admits any caller that one of the
  // three schemes authenticates.
  http::AuthorizationPolicy any;
  any.schemes = {std::string(kApiKeyScheme), std::string(kGameTicketScheme),
                 std::string(kCookieScheme)};
  any.requireAuthenticatedUser = true;
  result.policies->Add(std::string(kAnyAuthenticatedPolicy), any);

  // Each permission becomes a policy under its own name, so a name added to Permission::All gets
  // its policy here. An anonymous caller fails the requirement itself, having neither the
  // superuser claim nor the permission claim.
  for (const auto permission : Permission::All) {
    http::AuthorizationPolicy p;
    p.requirements.push_back(PermissionRequirement(std::string(permission)));
    result.policies->Add(std::string(permission), p);
  }
  return result;
}

}  // namespace web::host
