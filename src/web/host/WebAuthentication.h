#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/host/Clock.h"
#include "platform/http/Authorization.h"
#include "platform/http/CookieAuthentication.h"
#include "platform/http/JwtBearer.h"
#include "web/host/ApiKeyAuthentication.h"
#include "web/host/WebOptions.h"

namespace web::host {

struct WebAuthenticationOptions {
  // The folder that keeps the cookie key file ("data" next to the executable).
  std::filesystem::path dataFolder;
  SsoOptions sso;
  std::shared_ptr<const ApiKeyProvider> apiKeys;
  // The session check of every request with a readable cookie (the security-stamp validator).
  std::function<void(platform::http::CookieValidateContext&)> validatePrincipal;
  // Whether that check may wait for this ticket now; unset: whenever it is set.
  std::function<bool(const platform::http::AuthenticationTicket&,
                     std::chrono::system_clock::time_point)>
      validationMayWait;
  const platform::host::IClock* clock = &platform::host::SystemClock();
};

// The schemes and policies of the web host, made once at start.
struct WebAuthentication {
  std::shared_ptr<platform::http::AuthenticationService> authentication;
  std::shared_ptr<platform::http::AuthorizationPolicies> policies;
  // For sign-in and sign-out.
  std::shared_ptr<platform::http::CookieAuthenticationHandler> cookies;
  // The authority's discovery document and keys (also for the sign-in flow).
  std::shared_ptr<platform::http::OpenIdConfigurationManager> authority;
};

// Schemes "Cookies" (the default; 401/403 under /api, redirects elsewhere),
// "GameTicket" and "ApiKey"; the default and fallback policy (a cookie
// session), "GameTicketPolicy", "AnyAuthenticatedPolicy" and one policy per
// permission. Throws when the cookie key file cannot be read or made.
WebAuthentication ConfigureAuthentication(const WebAuthenticationOptions& options);

// True for "/api" and paths below it, ignoring case.
bool IsApiPath(std::string_view path);

}  // namespace web::host
