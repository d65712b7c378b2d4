#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "web/account/SetupPinStore.h"
#include "web/contract/UserRecords.h"
#include "web/db/PermissionRepository.h"
#include "web/routing/Route.h"

namespace web::account {

inline constexpr std::string_view kSetupCookieName = "quorvin_setup";
inline constexpr std::chrono::seconds kSetupCookieLifetime{600};
inline constexpr std::string_view kSetupPinTemplate =
    "No admin users found. Admin setup PIN: {Pin}";

// When no administrator exists yet, a new store whose PIN is logged at Warning
// for the console only (never into the admin-panel buffer); none otherwise.
// Database errors are not caught: they stop the web service's start.
std::shared_ptr<SetupPinStore> CreateSetupPinIfNeeded(const std::string& connectionString);

// GET "/api/setup/status".
platform::http::Response SetupStatus(web::db::IPermissionRepository& permissions);

inline constexpr std::string_view kSetupCategory = "Quorvin.Relay.Web.Setup";

// POST "/api/setup/verify-pin": 409 once an administrator exists, 200 with the
// setup cookie for the right PIN, 403 "Setup.InvalidPin" otherwise. The
// store's failure budget comes first: while it pauses the check, 429 with
// "Retry-After" and "RateLimit.Exceeded"; once it has locked setup, 403
// "Setup.Locked". Every wrong PIN is logged with the caller's address (never
// the PIN).
// What POST "/api/setup/verify-pin" answers before its body is read, when
// no PIN could be let through: 409 once an administrator exists, the failure
// budget's 429 or 403 "Setup.Locked" while it pauses or has locked the check.
std::optional<platform::http::Response> VerifyPinRefusal(
    const platform::http::Request& request, SetupPinStore& store,
    web::db::IPermissionRepository& permissions,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

platform::http::Response VerifyPin(
    const platform::http::Request& request, SetupPinStore& store,
    web::db::IPermissionRepository& permissions, const web::contract::VerifyPinRequest& body,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct AccountServices;
// The "/api/setup" routes.
std::vector<web::routing::Route> SetupRoutes(std::shared_ptr<const AccountServices> services);

}  // namespace web::account
