#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpClient.h"
#include "platform/logging/Logger.h"
#include "web/contract/UserRecords.h"
#include "web/host/WebOptions.h"

namespace web::account {

inline constexpr std::string_view kOidcClientCategory = "Quorvin.Relay.Web.Auth.OidcClient";
inline constexpr std::chrono::seconds kOidcRequestTimeout{5};
// The authority's token answer is small; anything beyond this is not read.
inline constexpr std::size_t kMaxTokenResponseBytes = 256 * 1024;

// The sign-in side of the single-sign-on authority (a public client: the
// client id only, PKCE instead of a secret).
class IOidcClient {
 public:
  virtual ~IOidcClient() = default;
  // The authority's "/connect/authorize" address with the query of one attempt.
  virtual std::string BuildAuthorizeUrl(const std::string& redirectUri, const std::string& state,
                                        const std::string& codeChallenge) const = 0;
  // The token answer, or none when the request could not be made or its body
  // is not the authority's JSON record (both logged).
  virtual std::optional<web::contract::OidcTokenResponse> ExchangeCodeAsync(
      const std::string& code, const std::string& redirectUri,
      const std::string& codeVerifier) const = 0;
};

class OidcClient final : public IOidcClient {
 public:
  // The authority is reached over HTTPS only (the ID token is trusted because
  // it comes over that channel), trusting `CaBundlePath` when set.
  explicit OidcClient(host::SsoOptions options);

  std::string BuildAuthorizeUrl(const std::string& redirectUri, const std::string& state,
                                const std::string& codeChallenge) const override;
  std::optional<web::contract::OidcTokenResponse> ExchangeCodeAsync(
      const std::string& code, const std::string& redirectUri,
      const std::string& codeVerifier) const override;

 private:
  host::SsoOptions options_;
  platform::http::HttpClient http_;
  platform::logging::Logger log_;
};

// RFC 3986 data-string escaping: unreserved characters kept, every other
// byte of the UTF-8 text as %XX.
std::string EscapeDataString(std::string_view text);

// The authority's authorization endpoint, where a sign-in sends the browser.
std::string AuthorizeEndpoint(const host::SsoOptions& options);

// The token answer's body as the record; none when it is not a JSON object
// of that shape (a JSON null also gives none).
std::optional<web::contract::OidcTokenResponse> ReadTokenResponse(std::string_view body);

}  // namespace web::account
