/*
 * Decides for a cookie session whether it must be compared with its user row, and then keeps,
 * refreshes or rejects it. The function that Hook returns is the way in: ShouldValidate looks at
 * the ticket's issue time and at the marked changes, and only a session that is due goes on to
 * ValidateAsync. The outcome travels back in the context, where an empty principal means rejected
 * and shouldRenew asks for a new cookie.
 */
#include "web/account/SecurityStampValidator.h"

#include "web/host/AuthNames.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::account {

namespace http = platform::http;

namespace {

// A principal without a user id counts as unchanged here; ValidateAsync rejects it once its
// interval has passed. A missing stamp claim is compared as an empty stamp.
bool Changed(const http::ClaimsPrincipal& principal, const web::db::UserChanges& changes) {
  const auto userId = host::GetUserId(principal);
  if (!userId) return false;
  const auto* claim = principal.FindFirst(host::kSecurityStampClaimType);
  return changes.Outdated(*userId, claim != nullptr ? std::string_view(claim->value) : "");
}

bool IntervalPassed(const http::AuthenticationTicket& ticket,
                    std::chrono::system_clock::time_point now) {
  const auto issued = ticket.Issued();
  // A ticket without an issue time is due at once. One issued at 12:00:00 is due from 12:10:00 on,
  // that instant included.
  return !issued || now - *issued >= SecurityStampValidator::kValidationInterval;
}

}  // namespace

bool SecurityStampValidator::ShouldValidate(const http::CookieValidateContext& context,
                                            const web::db::UserChanges* changes) {
  if (IntervalPassed(context.ticket, context.now)) return true;
  // While the hook runs the principal has been moved out of the ticket.
  return changes != nullptr && context.principal && Changed(*context.principal, *changes);
}

bool SecurityStampValidator::ShouldValidate(const http::AuthenticationTicket& ticket,
                                            std::chrono::system_clock::time_point now,
                                            const web::db::UserChanges* changes) {
  if (IntervalPassed(ticket, now)) return true;
  return changes != nullptr && Changed(ticket.principal, *changes);
}

void SecurityStampValidator::ValidateAsync(http::CookieValidateContext& context,
                                           web::db::IUserRepository& users,
                                           web::db::IPermissionRepository& permissions,
                                           const web::db::UserChanges* changes) {
  // Hook has already asked this, but the method is public and must also hold for direct callers.
  if (!context.principal || !ShouldValidate(context, changes)) return;
  const auto userId = host::GetUserId(*context.principal);
  if (!userId) {
    context.principal.reset();
    return;
  }
  // An account that is no longer active ends its sessions whether or not its
  // stamp moved: switching it off is how its rights are taken all at once.
  const auto user = users.GetByIdAsync(*userId);
  if (!user || !user->IsActive) {
    context.principal.reset();
    return;
  }
  const auto* claim = context.principal->FindFirst(host::kSecurityStampClaimType);
  if (claim != nullptr && claim->value == user->SecurityStamp) {
    // Restarts the interval. Cutting to whole seconds rounds down, so 12:10:00.9 becomes 12:10:00
    // and the issue time never lies after now.
    context.ticket.SetIssued(std::chrono::floor<std::chrono::seconds>(context.now));
    context.shouldRenew = true;
    return;
  }
  // The stamp differs or is missing while the account is active: the session survives, but with
  // claims rebuilt from the database.
  RefreshClaimsAsync(context, *userId, users, permissions);
}

void SecurityStampValidator::RefreshClaimsAsync(http::CookieValidateContext& context,
                                                std::int64_t userId,
                                                web::db::IUserRepository& users,
                                                web::db::IPermissionRepository& permissions) {
  const auto user = users.GetByIdAsync(userId);
  // Only an id is passed in, so the row is looked up here and the active check repeated before
  // claims are built from it.
  if (!user || !user->IsActive) {
    context.principal.reset();
    return;
  }
  const auto names = permissions.GetPermissionsAsync(user->Id);
  context.principal = http::ClaimsPrincipal(host::BuildClaimsIdentity(*user, names));
  context.shouldRenew = true;
}

std::function<void(http::CookieValidateContext&)> SecurityStampValidator::Hook(
    UnitOfWorkResolver unitOfWorkOf) {
  return [unitOfWorkOf = std::move(unitOfWorkOf)](http::CookieValidateContext& context) {
    auto& unitOfWork = unitOfWorkOf(context.request);
    const auto* changes = unitOfWork.ChangedUsers();
    // Asked before the repositories exist, so a session that is not due costs no user or
    // permission query.
    if (!context.principal || !ShouldValidate(context, changes)) return;
    web::db::UserRepository users(unitOfWork);
    web::db::PermissionRepository permissions(unitOfWork);
    ValidateAsync(context, users, permissions, changes);
  };
}

}  // namespace web::account
