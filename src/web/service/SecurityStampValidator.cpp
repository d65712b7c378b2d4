/*
 * Rechecks a signed-in cookie against the user's stored security stamp once its ticket has reached
 * a certain age. Hook wraps this for the cookie handler and builds the repositories on the
 * request's unit of work. ValidateAsync then keeps the principal, rebuilds it through
 * RefreshClaimsAsync, or resets it, which rejects the sign-in.
 */
#include "web/service/SecurityStampValidator.h"

#include "web/service/AuthNames.h"
#include "web/service/ClaimsPrincipalExtensions.h"

namespace web::service {

namespace http = platform::http;

bool SecurityStampValidator::ShouldValidate(const http::CookieValidateContext& context) {
  return ShouldValidate(context.ticket, context.now);
}

bool SecurityStampValidator::ShouldValidate(const http::AuthenticationTicket& ticket,
                                            std::chrono::system_clock::time_point now) {
  const auto issued = ticket.Issued();
  // A ticket without an issue time has no known age, so it is checked on every request.
  if (!issued) return true;
  return now - *issued >= kValidationInterval;
}

void SecurityStampValidator::ValidateAsync(http::CookieValidateContext& context,
                                           web::db::IUserRepository& users,
                                           web::db::IPermissionRepository& permissions) {
  if (!context.principal || !ShouldValidate(context)) return;
  const auto userId = GetUserId(*context.principal);
  // Without a user id there is no stamp to compare with, so the principal is dropped.
  if (!userId) {
    context.principal.reset();
    return;
  }
  const auto stamp = users.GetSecurityStampAsync(*userId);
  if (!stamp) {
    context.principal.reset();
    return;
  }
  const auto* claim = context.principal->FindFirst(kSecurityStampClaimType);
  if (claim != nullptr && claim->value == *stamp) {
    // An unchanged stamp restarts the interval from now. Rounding down, 12:00:05.7 to 12:00:05,
    // keeps the issue time from lying ahead of the clock.
    context.ticket.SetIssued(std::chrono::floor<std::chrono::seconds>(context.now));
    context.shouldRenew = true;
    return;
  }
  // A missing or different stamp does not end the sign-in by itself: the claims are rebuilt from
  // the database if the user is still active.
  RefreshClaimsAsync(context, *userId, users, permissions);
}

void SecurityStampValidator::RefreshClaimsAsync(http::CookieValidateContext& context,
                                                std::int64_t userId,
                                                web::db::IUserRepository& users,
                                                web::db::IPermissionRepository& permissions) {
  const auto user = users.GetByIdAsync(userId);
  if (!user || !user->IsActive) {
    context.principal.reset();
    return;
  }
  const auto names = permissions.GetPermissionsAsync(user->Id);
  // Replaces the whole identity, so changed permissions take effect in this request, and the
  // renewal carries them into the cookie.
  context.principal = http::ClaimsPrincipal(BuildClaimsIdentity(*user, names));
  context.shouldRenew = true;
}

std::function<void(http::CookieValidateContext&)> SecurityStampValidator::Hook(
    UnitOfWorkResolver unitOfWorkOf) {
  return [unitOfWorkOf = std::move(unitOfWorkOf)](http::CookieValidateContext& context) {
    // Tested here as well as in ValidateAsync, so that a request with a recent ticket never asks
    // for a unit of work.
    if (!context.principal || !ShouldValidate(context)) return;
    auto& unitOfWork = unitOfWorkOf(context.request);
    web::db::UserRepository users(unitOfWork);
    web::db::PermissionRepository permissions(unitOfWork);
    ValidateAsync(context, users, permissions);
  };
}

}  // namespace web::service
