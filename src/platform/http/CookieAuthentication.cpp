/*
 * Carries the caller's identity in a sealed cookie: SignIn issues it, Authenticate opens and
 * checks it, and SignOut has the client drop it. MayWait can run ahead of Authenticate and then
 * leaves the opened ticket in request.items, where Authenticate picks it up instead of decrypting
 * the cookie again. Authenticate has no response at hand, so a renewed cookie is added through a
 * callback on the request.
 */
#include "platform/http/CookieAuthentication.h"

#include <any>
#include <stdexcept>

namespace platform::http {

// The item key names both scheme and cookie, so that two cookie schemes on one request do not take
// each other's ticket.
CookieAuthenticationHandler::CookieAuthenticationHandler(
    CookieAuthenticationOptions options, std::shared_ptr<const TicketProtector> protector)
    : options_(std::move(options)),
      protector_(std::move(protector)),
      itemKey_("platform.http.cookie." + options_.scheme + "." + options_.cookieName) {
  if (options_.cookieName.empty() || !protector_)
    throw std::invalid_argument("cookie scheme needs a name and a protector");
}

// Keeps "no cookie" apart from "a cookie that does not open": Authenticate answers the first with
// NoResult and the second with a failure.
auto CookieAuthenticationHandler::Open(const Request& request) const -> OpenedCookie {
  const auto cookie = request.Cookie(options_.cookieName);
  if (!cookie || cookie->empty()) return {};
  return {true, protector_->Unprotect(*cookie)};
}

// Takes the entry out because Authenticate moves the principal from the ticket; a second call then
// opens the cookie anew instead of finding an emptied ticket.
auto CookieAuthenticationHandler::TakeOpened(Request& request) const -> OpenedCookie {
  const auto it = request.items.find(itemKey_);
  if (it == request.items.end()) return Open(request);
  auto opened = std::any_cast<OpenedCookie&&>(std::move(it->second));
  request.items.erase(it);
  return opened;
}

AuthenticateResult CookieAuthenticationHandler::Authenticate(Request& request) {
  auto opened = TakeOpened(request);
  if (!opened.sent) return AuthenticateResult::NoResult();
  auto& ticket = opened.ticket;
  if (!ticket) return AuthenticateResult::Fail(options_.scheme, std::string(kCookieUnreadable));
  const auto now = options_.clock->UtcNow();
  const auto expires = ticket->Expires();
  // A ticket without a usable expiry counts as expired, as does one at the exact moment of its
  // expiry.
  if (!expires || now >= *expires)
    return AuthenticateResult::Fail(options_.scheme, std::string(kCookieExpired));

  bool renew = false;
  if (options_.slidingExpiration) {
    // Issued at 10:00 and expiring at 11:00, a ticket is renewed at 10:31 (29 minutes left, 31
    // gone) but not at 10:30, when both are equal.
    if (const auto issued = ticket->Issued()) {
      // Past half of the lifetime: hand out a fresh cookie.
      renew = (*expires - now) < (now - *issued);
    }
  }
  // During the hook the principal is in the context, and the ticket's own has been moved from.
  // What the context holds afterwards decides: no principal refuses the cookie, and shouldRenew
  // settles the renewal.
  CookieValidateContext context{request, *ticket, std::move(ticket->principal), renew, now};
  if (options_.onValidatePrincipal) options_.onValidatePrincipal(context);
  if (!context.principal)
    return AuthenticateResult::Fail(options_.scheme, std::string(kCookiePrincipalRefused));
  ticket->principal = std::move(*context.principal);

  if (context.shouldRenew) {
    const auto issued = ticket->Issued();
    const auto currentExpiry = ticket->Expires();
    if (issued && currentExpiry) {
      // Keeps the length of the old lifetime: 10:00 to 11:00, renewed at 10:40, now ends at 11:40.
      ticket->SetExpires(now + (*currentExpiry - *issued));
    } else {
      ticket->SetExpires(now + options_.lifetime);
    }
    ticket->SetIssued(now);
    // Must come after the principal is back in the ticket and before the return moves it out
    // again, or the new cookie would lack the identity.
    const auto cookieValue = MakeCookie(request, protector_->Protect(*ticket));
    request.OnResponse([cookieValue](Response& response) { response.AppendCookie(cookieValue); });
  }
  return AuthenticateResult::Success(options_.scheme, std::move(ticket->principal));
}

// Tells whether Authenticate may have to wait in the validation hook. Without a hook the cookie is
// not even opened here.
bool CookieAuthenticationHandler::MayWait(Request& request) const {
  if (!options_.onValidatePrincipal) return false;
  auto opened = Open(request);
  if (!opened.sent) return false;
  const auto& ticket =
      std::any_cast<const OpenedCookie&>(
          request.items.insert_or_assign(itemKey_, std::move(opened)).first->second)
          .ticket;
  // The same checks as Authenticate's before the hook: a cookie that fails
  // them never reaches it.
  if (!ticket) return false;
  const auto now = options_.clock->UtcNow();
  const auto expires = ticket->Expires();
  if (!expires || now >= *expires) return false;
  // With no predicate to ask, the hook is assumed to wait.
  return !options_.validationMayWait || options_.validationMayWait(*ticket, now);
}

void CookieAuthenticationHandler::Challenge(Request& request, Response& response,
                                            const AuthenticateResult& result) {
  // Set before the hook, so that a hook can replace it, for instance with a redirect.
  response.status = 401;
  if (options_.onRedirectToLogin) options_.onRedirectToLogin(request, response, result);
}

void CookieAuthenticationHandler::Forbid(Request& request, Response& response) {
  response.status = 403;
  if (options_.onRedirectToAccessDenied) options_.onRedirectToAccessDenied(request, response);
}

SetCookie CookieAuthenticationHandler::MakeCookie(const Request& request, std::string value) const {
  SetCookie c;
  c.name = options_.cookieName;
  c.value = std::move(value);
  c.path = options_.path;
  c.httpOnly = true;
  c.sameSite = options_.sameSite;
  c.secure = request.secure;
  return c;
}

void CookieAuthenticationHandler::SignIn(
    const Request& request, Response& response, const ClaimsPrincipal& principal,
    std::map<std::string, std::string, std::less<>> properties) const {
  AuthenticationTicket ticket;
  ticket.scheme = options_.scheme;
  ticket.principal = principal;
  ticket.properties = std::move(properties);
  // One reading of the clock serves both times, so their difference is exactly the lifetime. Times
  // passed in under these two property names are overwritten.
  const auto now = options_.clock->UtcNow();
  ticket.SetIssued(now);
  ticket.SetExpires(now + options_.lifetime);
  response.AppendCookie(MakeCookie(request, protector_->Protect(ticket)));
}

void CookieAuthenticationHandler::SignOut(const Request& request, Response& response) const {
  // Name and path must match those used at sign-in, or the browser would treat this as a different
  // cookie and keep the old one.
  auto c = SetCookie::Delete(options_.cookieName, options_.path);
  c.httpOnly = true;
  c.sameSite = options_.sameSite;
  c.secure = request.secure;
  response.AppendCookie(c);
}

}  // namespace platform::http
