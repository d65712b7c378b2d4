#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/Clock.h"
#include "platform/http/OpenIdConfiguration.h"
#include "platform/logging/Logger.h"

namespace web::service {

inline constexpr std::string_view kSignInCategory = "Quorvin.Relay.Web.Auth.AuthEndpoints";
// Sign-ins refused for an authority the server cannot reach are logged at most
// this often; any browser can ask for them as often as it likes.
inline constexpr std::chrono::minutes kSignInRefusalLogInterval{1};
inline constexpr std::string_view kSignInRefusedTemplate =
    "Sign-ins refused: the sign-on authority {Authority} cannot be reached ({Reason}); "
    "{Refusals} since the last such line";

// Whether a sign-in can be sent to the single-sign-on authority now: the
// server holds the authority's discovery document and keys. Without them the
// authority is down, not reached yet or not configured, and a browser sent
// there would only end on an error page of its own.
class SignInAvailability {
 public:
  // `authority` may be null (no check: every sign-in goes ahead).
  SignInAvailability(std::shared_ptr<platform::http::OpenIdConfigurationManager> authority,
                     std::string authorityAddress, const platform::host::IClock& clock);

  // True when the authority's configuration is at hand (asking for a new
  // fetch when none is). A refusal is logged as a Warning at most once per
  // kSignInRefusalLogInterval, with the number of refusals the line stands for.
  bool CanSignIn();

 private:
  void LogRefusal(const std::string& reason);

  std::shared_ptr<platform::http::OpenIdConfigurationManager> authority_;
  std::string address_;
  const platform::host::IClock& clock_;
  platform::logging::Logger log_;
  std::mutex mutex_;  // guards the two members below
  std::optional<platform::host::IClock::Monotonic> lastLog_;
  std::uint64_t unlogged_ = 0;
};

}  // namespace web::service
