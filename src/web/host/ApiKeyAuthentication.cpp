/*
 * Authenticates a request by comparing the key in its Authorization header with the configured
 * one. A request that does not use this scheme gives no result, while a wrong key is a failure.
 */
#include "web/host/ApiKeyAuthentication.h"

#include <cstdlib>

#include "platform/crypto/ConstantTime.h"
#include "platform/http/Headers.h"
#include "web/host/AuthNames.h"

namespace web::host {

ApiKeyProvider::ApiKeyProvider() {
  // An unset variable leaves the key without a value; one set to nothing gives an empty string.
  if (const char* key = std::getenv("SERVER_API_KEY")) apiKey_ = std::string(key);
}

ApiKeyAuthenticationHandler::ApiKeyAuthenticationHandler(
    std::shared_ptr<const ApiKeyProvider> provider)
    : provider_(std::move(provider)) {}

platform::http::AuthenticateResult ApiKeyAuthenticationHandler::Authenticate(
    platform::http::Request& request) {
  using platform::http::AuthenticateResult;
  const auto& key = provider_->ApiKey();
  // An empty key counts as none; otherwise a header with nothing after the prefix would match it.
  if (!key || key->empty()) return AuthenticateResult::NoResult();
  const auto header = request.Header("Authorization");
  constexpr std::string_view kPrefix = "ApiKey ";
  if (!header || header->size() < kPrefix.size() || header->substr(0, kPrefix.size()) != kPrefix) {
    return AuthenticateResult::NoResult();
  }
  // Spaces around the presented key are dropped: "ApiKey   abc" presents "abc".
  const auto presented = platform::http::TrimWhitespace(header->substr(kPrefix.size()));
  if (!platform::crypto::ConstantTimeEquals(platform::crypto::AsBytes(presented),
                                            platform::crypto::AsBytes(*key))) {
    return AuthenticateResult::Fail(std::string(kApiKeyScheme), "Invalid API key.");
  }
  return AuthenticateResult::Success(
      std::string(kApiKeyScheme),
      platform::http::ClaimsPrincipal(platform::http::ClaimsIdentity(std::string(kApiKeyScheme))));
}

}  // namespace web::host
