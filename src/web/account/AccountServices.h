#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/host/Clock.h"
#include "platform/http/CookieAuthentication.h"
#include "web/account/OidcClient.h"
#include "web/account/PkceStateStore.h"
#include "web/account/SetupPinStore.h"
#include "web/account/SignInAvailability.h"
#include "web/account/SourceSlots.h"
#include "web/db/SharedDatabase.h"
#include "web/host/WebOptions.h"

namespace web::account {

// Sign-in callbacks one source may have in flight: each holds a thread of
// the lane of handlers that call other hosts (platform/http/HttpLimits.h)
// through its token exchange with the authority (up to its timeout), never
// one of the handlers that connects and admin routes queue for.
inline constexpr std::size_t kCallbacksPerSource = 4;

// What sign-in and first-run setup keep from the start-up steps on. Written
// by those steps before the listener opens, read-only after.
struct AccountState {
  explicit AccountState(const platform::host::IClock& clock) : pkce(clock) {}

  PkceStateStore pkce;
  SourceSlots callbacks{kCallbacksPerSource};
  std::shared_ptr<SetupPinStore> pins = std::make_shared<SetupPinStore>();
  std::string connectionString;
  // The database the routes share (none in memory): its record of users whose
  // rights changed tells the session check whom to look at again at once.
  std::shared_ptr<web::db::SharedDatabase> database;

  const web::db::UserChanges* ChangedUsers() const {
    return database ? &database->ChangedUsers() : nullptr;
  }
};

// The sign-in, setup and session handlers' services, for the life of the web host.
struct AccountServices {
  std::shared_ptr<AccountState> state;
  const platform::host::IClock* clock = nullptr;
  std::shared_ptr<platform::http::CookieAuthenticationHandler> cookies;
  std::shared_ptr<const host::SsoOptions> sso;
  std::shared_ptr<const OidcClient> oidc;
  std::shared_ptr<SignInAvailability> availability;
};

}  // namespace web::account
