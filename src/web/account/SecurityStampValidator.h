#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/http/CookieAuthentication.h"
#include "web/db/PermissionRepository.h"
#include "web/db/UnitOfWork.h"
#include "web/db/UserChanges.h"
#include "web/db/UserRepository.h"

namespace web::account {

// Keeps administrator sessions in line with the database: at most once per
// interval per cookie the stamp in the cookie is compared with the user row's,
// and at once for a user whose rights this process has changed (`changes`),
// so that a right taken or an account removed here holds from the answer on.
// The current time is the cookie scheme's (context.now), so tests step it.
class SecurityStampValidator {
 public:
  static constexpr std::chrono::minutes kValidationInterval{10};
  static_assert(web::db::UserChanges::kKeptFor > kValidationInterval,
                "a change is remembered until every older session has met the periodic check");

  // Passes, renews with the same principal, refreshes the claims or rejects
  // (removes the principal). Database errors propagate.
  static void ValidateAsync(platform::http::CookieValidateContext& context,
                            web::db::IUserRepository& users,
                            web::db::IPermissionRepository& permissions,
                            const web::db::UserChanges* changes = nullptr);
  static bool ShouldValidate(const platform::http::CookieValidateContext& context,
                             const web::db::UserChanges* changes = nullptr);
  static bool ShouldValidate(const platform::http::AuthenticationTicket& ticket,
                             std::chrono::system_clock::time_point now,
                             const web::db::UserChanges* changes = nullptr);
  static void RefreshClaimsAsync(platform::http::CookieValidateContext& context,
                                 std::int64_t userId, web::db::IUserRepository& users,
                                 web::db::IPermissionRepository& permissions);

  // The cookie scheme's validate hook; `unitOfWorkOf` gives the request's unit of work.
  using UnitOfWorkResolver = std::function<web::db::IUnitOfWork&(platform::http::Request&)>;
  static std::function<void(platform::http::CookieValidateContext&)> Hook(
      UnitOfWorkResolver unitOfWorkOf);
};

}  // namespace web::account
