/*
 * Serves first-run setup over HTTP: it reports whether an admin exists and trades the setup PIN
 * for a cookie that carries the setup token. A PIN is drawn and logged only while there is no
 * admin. For a PIN request, VerifyPinRefusal can turn the caller away in the beforeBody step
 * without counting anything; VerifyPin then repeats the admin check and makes the one counted
 * attempt. Both leave paused and locked outcomes to BlockedAnswer, so these are worded and logged
 * alike.
 */
#include "web/account/SetupService.h"

#include <chrono>

#include "platform/http/Cookies.h"
#include "platform/logging/Logger.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "web/account/AccountServices.h"
#include "web/contract/Contract.h"
#include "web/contract/Error.h"
#include "web/db/Connection.h"
#include "web/db/ConnectionString.h"
#include "web/db/UnitOfWork.h"
#include "web/host/RateLimits.h"
#include "web/host/WebHostedService.h"

namespace web::account {

namespace http = platform::http;
namespace contract = web::contract;

namespace {

// Builds the event by hand so that it can carry the kConsoleOnlyProperty marker beside the PIN.
// The PIN is in the event as plain text, so the marker has to stay on it.
void LogSetupPin(const std::string& pin) {
  platform::logging::LogEvent event;
  event.timestamp = std::chrono::system_clock::now();
  event.level = platform::logging::Level::Warning;
  event.category = std::string(host::kWebHostedServiceCategory);
  event.messageTemplate = std::string(kSetupPinTemplate);
  event.properties.push_back({"Pin", pin});
  event.properties.push_back({std::string(relay::kConsoleOnlyProperty), true});
  auto& pipeline = platform::logging::Pipeline::Instance();
  // The level check is made here because the event goes straight to the pipeline. If warnings are
  // disabled for this category, the PIN is not logged at all.
  if (pipeline.IsEnabled(event.level, event.category)) pipeline.Write(std::move(event));
}

http::Response ErrorResponse(int status, std::string_view code, contract::Settings settings) {
  return http::Response::Json(status, contract::Write(contract::Error(code), settings));
}

}  // namespace

// Returns null when an admin already exists, and then no PIN is drawn or logged. It opens a unit
// of work of its own from the connection string, as there is no request to take one from.
std::shared_ptr<SetupPinStore> CreateSetupPinIfNeeded(const std::string& connectionString) {
  const auto settings = web::db::ParseConnectionString(connectionString);
  web::db::UnitOfWork unitOfWork(settings);
  web::db::PermissionRepository permissions(unitOfWork);
  if (permissions.HasAnyAdminAsync()) return nullptr;
  auto store = std::make_shared<SetupPinStore>();
  LogSetupPin(store->Pin());
  return store;
}

http::Response SetupStatus(web::db::IPermissionRepository& permissions) {
  contract::SetupStatusResponse status;
  status.Initialized = permissions.HasAnyAdminAsync();
  return http::Response::Json(200, contract::Write(status, contract::Settings::WebApi));
}

namespace {

// The answer to an attempt the failure budget does not let through.
http::Response BlockedAnswer(const http::Request& request, SetupPinStore& store,
                             const PinCheckResult& check,
                             std::chrono::system_clock::time_point now) {
  const platform::logging::Logger log{std::string(kSetupCategory)};
  const auto ip = host::GetIpAddress(request);
  // Expects a check that is Paused or Locked: whatever is not Paused falls through and is answered
  // as locked.
  if (check.outcome == PinCheck::Paused) {
    // The limit of one line per minute affects only the log; the caller gets the 429 either way.
    if (store.ShouldLogBlockedAttempt(now)) {
      log.Warning(
          "Setup PIN attempt from {IpAddress} refused: PIN checks are paused after {Failures} "
          "failed attempts",
          ip, check.failures);
    }
    auto response =
        ErrorResponse(429, contract::ErrorCodes::RateLimitExceeded, contract::Settings::Context);
    // Whole seconds, at least one, as BlockedLocked rounded them.
    response.headers.Set("Retry-After", std::to_string(check.retryAfter.count()));
    return response;
  }
  // This attempt's PIN was still compared, so it gets the usual line for a wrong PIN, followed by
  // a single error about the lock. Attempts after it share the once-a-minute log limit with those
  // refused during a pause.
  if (check.justLocked) {
    log.Warning("Setup PIN refused for {IpAddress}: {Failures} failed attempts of {Limit}", ip,
                check.failures, kSetupPinLockFailures);
    log.Error(
        "Setup is locked after {Failures} failed PIN attempts; restart the server to draw a "
        "new PIN",
        check.failures);
  } else if (store.ShouldLogBlockedAttempt(now)) {
    log.Warning("Setup PIN attempt from {IpAddress} refused: setup is locked", ip);
  }
  // No Retry-After here, since waiting does not lift the lock.
  return ErrorResponse(403, contract::ErrorCodes::SetupLocked, contract::Settings::Context);
}

}  // namespace

std::optional<http::Response> VerifyPinRefusal(const http::Request& request, SetupPinStore& store,
                                               web::db::IPermissionRepository& permissions,
                                               std::chrono::system_clock::time_point now) {
  if (permissions.HasAnyAdminAsync()) {
    return ErrorResponse(409, contract::ErrorCodes::SetupAlreadyInitialized,
                         contract::Settings::WebApi);
  }
  // Blocked counts no attempt, so a refusal at this stage leaves the failure budget as it was. An
  // empty result lets the request go on to VerifyPin.
  if (const auto blocked = store.Blocked(now)) return BlockedAnswer(request, store, *blocked, now);
  return std::nullopt;
}

http::Response VerifyPin(const http::Request& request, SetupPinStore& store,
                         web::db::IPermissionRepository& permissions,
                         const contract::VerifyPinRequest& body,
                         std::chrono::system_clock::time_point now) {
  // Asked again because an admin may have been created since VerifyPinRefusal ran. It comes before
  // CheckPin, so a late attempt is neither compared nor counted.
  if (permissions.HasAnyAdminAsync()) {
    return ErrorResponse(409, contract::ErrorCodes::SetupAlreadyInitialized,
                         contract::Settings::WebApi);
  }
  const auto check = store.CheckPin(body.Pin, now);
  // Wrong PINs below the limit end here: the 99th failure is answered with SetupInvalidPin, while
  // the 100th comes back as Locked and goes to BlockedAnswer.
  if (check.outcome == PinCheck::Refused) {
    const platform::logging::Logger log{std::string(kSetupCategory)};
    log.Warning("Setup PIN refused for {IpAddress}: {Failures} failed attempts of {Limit}",
                host::GetIpAddress(request), check.failures, kSetupPinLockFailures);
    return ErrorResponse(403, contract::ErrorCodes::SetupInvalidPin, contract::Settings::Context);
  }
  if (check.outcome != PinCheck::Accepted) return BlockedAnswer(request, store, check, now);
  http::SetCookie cookie;
  cookie.name = std::string(kSetupCookieName);
  // Replaces the token issued before, so after a second correct PIN the first cookie no longer
  // matches.
  cookie.value = store.IssueToken();
  cookie.path = "/";
  cookie.maxAge = kSetupCookieLifetime;
  cookie.httpOnly = true;
  // Follows the request's scheme, because browsers generally refuse a Secure cookie set over plain
  // HTTP.
  cookie.secure = request.secure;
  // Lax still lets the browser send the cookie on a top-level navigation from another site, which
  // Strict would withhold.
  cookie.sameSite = http::SameSite::Lax;
  auto response = http::Response::Status(200);
  response.AppendCookie(cookie);
  return response;
}

std::vector<web::routing::Route> SetupRoutes(std::shared_ptr<const AccountServices> services) {
  using web::routing::MakeRoute;
  using Uow = web::db::IUnitOfWork;
  // The lambdas capture s by value, which copies the shared_ptr even though s is a reference, so
  // the services live as long as the routes.
  const auto& s = services;
  auto verifyPin = MakeRoute<web::routing::NoValues, contract::VerifyPinRequest>(
      "POST", "/verify-pin",
      [s](http::Request& request, Uow& uow, const contract::VerifyPinRequest& body) {
        web::db::PermissionRepository permissions(uow);
        return VerifyPin(request, *s->state->pins, permissions, body, s->clock->UtcNow());
      },
      "VerifyPinRequest");
  verifyPin.RateLimit(host::kVerifyPinPolicy).Waits();
  // Uses the same store and clock as the handler above, so a pause set by VerifyPin is measured
  // against the same time here.
  verifyPin.beforeBody = [s](http::Request& request, Uow& uow) {
    web::db::PermissionRepository permissions(uow);
    return VerifyPinRefusal(request, *s->state->pins, permissions, s->clock->UtcNow());
  };
  return {
      MakeRoute("GET", "/status",
                [](http::Request&, Uow& uow) {
                  web::db::PermissionRepository permissions(uow);
                  return SetupStatus(permissions);
                })
          .Waits(),
      std::move(verifyPin),
  };
}

}  // namespace web::account
