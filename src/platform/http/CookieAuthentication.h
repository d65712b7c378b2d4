#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/Clock.h"
#include "platform/http/Authentication.h"
#include "platform/http/AuthenticationTicket.h"
#include "platform/http/Cookies.h"

namespace platform::http {

// Handed to the validate hook on every request that presents a readable,
// unexpired cookie. The hook may reset `principal` (reject), replace it, edit
// the ticket's properties, or ask for a renewed cookie.
struct CookieValidateContext {
  Request& request;
  // Its principal is moved into `principal` while the hook runs; what the
  // hook leaves there goes back into the ticket.
  AuthenticationTicket& ticket;
  std::optional<ClaimsPrincipal> principal;
  bool shouldRenew = false;
  std::chrono::system_clock::time_point now;
};

struct CookieAuthenticationOptions {
  std::string scheme;
  std::string cookieName;
  std::string path = "/";
  SameSite sameSite = SameSite::Lax;
  std::chrono::seconds lifetime{std::chrono::hours(24 * 7)};
  bool slidingExpiration = true;
  std::function<void(CookieValidateContext&)> onValidatePrincipal;
  // Whether the validate hook may wait (read a database) for this ticket at
  // this time; unset, a request with a readable cookie may wait whenever a
  // hook is set.
  std::function<bool(const AuthenticationTicket&, std::chrono::system_clock::time_point)>
      validationMayWait;
  // Not signed in / not allowed; defaults answer 401 / 403. The first is
  // given the scheme's result: a failure names why the cookie presented was
  // refused (one of the kCookie... texts below), no result means none came.
  std::function<void(Request&, Response&, const AuthenticateResult&)> onRedirectToLogin;
  std::function<void(Request&, Response&)> onRedirectToAccessDenied;
  const host::IClock* clock = &host::SystemClock();
};

// Why a cookie that came was refused: AuthenticateResult::failure.
inline constexpr std::string_view kCookieUnreadable = "Unprotect ticket failed";
inline constexpr std::string_view kCookieExpired = "Ticket expired";
// The validate hook took the principal away (its account is gone or disabled).
inline constexpr std::string_view kCookiePrincipalRefused = "No principal.";

// A session held entirely in a sealed cookie; the server keeps no table.
// The cookie is a browser-session cookie (no expiry attribute); the expiry
// lives inside the ticket. HttpOnly always; Secure when the request came over TLS.
class CookieAuthenticationHandler final : public IAuthenticationHandler {
 public:
  CookieAuthenticationHandler(CookieAuthenticationOptions options,
                              std::shared_ptr<const TicketProtector> protector);

  AuthenticateResult Authenticate(Request& request) override;
  // Keeps the opened cookie in the request for Authenticate.
  bool MayWait(Request& request) const override;
  void Challenge(Request& request, Response& response, const AuthenticateResult& result) override;
  void Forbid(Request& request, Response& response) override;

  // Issues a ticket for `principal` valid for the configured lifetime.
  void SignIn(const Request& request, Response& response, const ClaimsPrincipal& principal,
              std::map<std::string, std::string, std::less<>> properties = {}) const;
  void SignOut(const Request& request, Response& response) const;

  const CookieAuthenticationOptions& Options() const { return options_; }

 private:
  struct OpenedCookie {
    bool sent = false;                           // a non-empty cookie of our name came
    std::optional<AuthenticationTicket> ticket;  // unset when it did not open
  };
  OpenedCookie Open(const Request& request) const;
  // What MayWait opened for this request, taken off it, else opened now.
  OpenedCookie TakeOpened(Request& request) const;
  SetCookie MakeCookie(const Request& request, std::string value) const;

  CookieAuthenticationOptions options_;
  std::shared_ptr<const TicketProtector> protector_;
  std::string itemKey_;
};

}  // namespace platform::http
