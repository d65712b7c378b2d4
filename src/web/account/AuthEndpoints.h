#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/CookieAuthentication.h"
#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "web/account/OidcClient.h"
#include "web/account/PkceStateStore.h"
#include "web/account/SetupPinStore.h"
#include "web/account/SignInAvailability.h"
#include "web/contract/UserRecords.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UserEntity.h"
#include "web/db/UserRepository.h"
#include "web/host/WebOptions.h"
#include "web/routing/Route.h"

namespace web::account {

// Ties a login attempt to the browser that started it; read back only by the callback.
inline constexpr std::string_view kLoginCookieName = "quorvin_login";
inline constexpr std::string_view kLoginCookiePath = "/api/auth";
inline constexpr std::string_view kCallbackPath = "/api/auth/callback";
inline constexpr std::string_view kLoginErrorPage = "/login?error=";
inline constexpr std::string_view kUnknownUserName = "Unknown";

// What the sign-in callback needs besides the request's repositories.
struct CallbackServices {
  PkceStateStore& pkce;
  SetupPinStore& pins;
  const IOidcClient& oidc;
  const platform::http::CookieAuthenticationHandler& cookies;
  const host::SsoOptions& sso;
  std::chrono::system_clock::time_point now;
};

// The "/api/auth" handlers: authorization-code sign-in with PKCE at the
// single-sign-on authority, then the server's own session cookie.
class AuthEndpoints {
 public:
  using Request = platform::http::Request;
  using Response = platform::http::Response;

  // 302 to the authority, with the cookie that binds the attempt to this
  // browser; when the authority cannot be reached, 302 to "/login?error="
  // and "Auth.ProviderUnavailable" instead, with no attempt made.
  static Response HandleLogin(Request& request, PkceStateStore& pkce, const IOidcClient& oidc,
                              SignInAvailability& availability);
  // 200 with {"reachable":...}: whether a login now would be sent to the
  // authority, so that the sign-in page can say it cannot be reached before
  // anyone clicks; the same check as the login's, no attempt made, and no
  // refused sign-in counted.
  static Response HandleProvider(SignInAvailability& availability);
  // 302 to "/" signed in, or to "/login?error=" and an escaped code or authority text.
  static Response HandleCallback(Request& request, const CallbackServices& services,
                                 web::db::IUserRepository& users,
                                 web::db::IPermissionRepository& permissions,
                                 web::db::IGamePlayerRepository& gamePlayers);
  // 200 with no body; the session cookie is deleted.
  static Response HandleLogout(Request& request,
                               const platform::http::CookieAuthenticationHandler& cookies);
  // 200 with AuthMeResponse, or 401 without a usable user id or row.
  static Response HandleMe(const platform::http::ClaimsPrincipal& principal,
                           web::db::IUserRepository& users);

  // The request's scheme, "://", its Host header and the callback path.
  static std::string BuildRedirectUri(const Request& request);
  static void SignInWithClaims(const Request& request, Response& response,
                               const platform::http::CookieAuthenticationHandler& cookies,
                               const web::db::UserEntity& user,
                               const std::vector<std::string>& permissions);
};

web::contract::AuthMeResponse AuthMeFromEntity(const web::db::UserEntity& user,
                                               std::vector<std::string> permissions);

struct AccountServices;
// The "/api/auth" routes.
std::vector<web::routing::Route> AuthRoutes(std::shared_ptr<const AccountServices> services);

}  // namespace web::account
