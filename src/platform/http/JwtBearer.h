#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/Clock.h"
#include "platform/http/Authentication.h"
#include "platform/http/OpenIdConfiguration.h"

namespace platform::http {

inline constexpr std::size_t kMaxBearerTokenChars = 16 * 1024;
inline constexpr std::string_view kFederationAuthenticationType = "AuthenticationTypes.Federation";
// An unreachable authority is reported at most this often, however many tokens arrive.
inline constexpr std::chrono::seconds kAuthorityWarningInterval{60};

struct JwtValidationParameters {
  std::string issuer;    // compared exactly
  std::string audience;  // must be one of the token's "aud" values
  std::chrono::seconds clockSkew{300};
};

struct JwtValidationResult {
  std::optional<ClaimsPrincipal> principal;
  std::string error;  // why the token was refused
};

// Validates a compact JWS: RS256 only (never "none", HMAC or anything else),
// a key from the authority's set (refetched once on an unknown key id),
// exact issuer, audience, required expiry and not-before with the skew.
// Claims keep their names from the token; arrays give one claim per item.
class JwtValidator {
 public:
  JwtValidator(JwtValidationParameters parameters,
               std::shared_ptr<OpenIdConfigurationManager> configuration,
               const host::IClock& clock = host::SystemClock());

  // Throws OpenIdConfigurationError when the authority's keys are unavailable.
  JwtValidationResult Validate(std::string_view token) const;

 private:
  JwtValidationParameters parameters_;
  std::shared_ptr<OpenIdConfigurationManager> configuration_;
  const host::IClock& clock_;
};

// The bearer scheme (RFC 6750) over a JwtValidator.
class JwtBearerHandler final : public IAuthenticationHandler {
 public:
  // `unavailable` is the answer to a token that could not be checked because
  // the authority's keys are not at hand (default: 503 with no body); it gets
  // "Retry-After" (kBusyRetryAfter) unless it has one.
  explicit JwtBearerHandler(std::shared_ptr<const JwtValidator> validator,
                            std::function<Response()> unavailable = {});

  AuthenticateResult Authenticate(Request& request) override;
  // 401 with "WWW-Authenticate: Bearer", plus the error when a token was
  // refused; a token that could not be checked is not refused: it gets the
  // unavailable answer, so that the client tries again instead of giving up
  // on a token that may well be good.
  void Challenge(Request& request, Response& response, const AuthenticateResult& result) override;

 private:
  std::shared_ptr<const JwtValidator> validator_;
  std::function<Response()> unavailable_;
  std::atomic<std::int64_t> lastWarning_{0};  // steady-clock seconds of the last warning
};

}  // namespace platform::http
