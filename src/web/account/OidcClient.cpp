/*
 * Builds the address that starts a sign-in and later trades the returned code for tokens.
 * BuildAuthorizeUrl only makes text for the browser to follow, while ExchangeCodeAsync posts from
 * the server and waits for the answer. Both calls of one attempt must get the same redirect
 * address, and the verifier in the second must be the one whose hash was the challenge in the
 * first. The client remembers nothing about an attempt, so the caller has to supply these.
 */
#include "web/account/OidcClient.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/http/Headers.h"
#include "web/contract/Contract.h"

namespace web::account {

namespace http = platform::http;
namespace contract = web::contract;

namespace {

// The timeout also bounds how long a callback keeps its slot while it waits for the authority.
http::HttpClientOptions ClientOptions(const host::SsoOptions& options) {
  http::HttpClientOptions client;
  client.caBundlePath = options.CaBundlePath.value_or("");
  client.timeout = kOidcRequestTimeout;
  client.maxResponseBytes = kMaxTokenResponseBytes;
  return client;
}

// Case is ignored because URL schemes are case-insensitive.
bool IsHttps(std::string_view address) { return http::StartsWithIgnoreCase(address, "https://"); }

}  // namespace

std::string EscapeDataString(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string AuthorizeEndpoint(const host::SsoOptions& options) {
  return options.Authority.value_or("") + "/connect/authorize";
}

std::optional<contract::OidcTokenResponse> ReadTokenResponse(std::string_view body) {
  auto read = contract::Read<contract::OidcTokenResponse>(body, contract::Settings::Context);
  if (!read.Ok()) return std::nullopt;
  return std::move(read.value);
}

// http_ is made from options_, not from the parameter, which has been moved from by then. Members
// are initialised in declaration order, so options_ must stay declared before http_.
OidcClient::OidcClient(host::SsoOptions options)
    : options_(std::move(options)),
      http_(ClientOptions(options_)),
      log_(std::string(kOidcClientCategory)) {}

std::string OidcClient::BuildAuthorizeUrl(const std::string& redirectUri, const std::string& state,
                                          const std::string& codeChallenge) const {
  // The "openid" scope is what makes the authority issue an ID token. S256 tells it that the
  // challenge is the SHA-256 of the verifier, as ComputeCodeChallenge makes it. The scope's space
  // is sent as %20.
  return AuthorizeEndpoint(options_) + "?client_id=" + EscapeDataString(options_.ClientId) +
         "&redirect_uri=" + EscapeDataString(redirectUri) + "&response_type=code" +
         "&scope=" + EscapeDataString("openid profile") + "&state=" + EscapeDataString(state) +
         "&code_challenge=" + EscapeDataString(codeChallenge) + "&code_challenge_method=S256";
}

std::optional<contract::OidcTokenResponse> OidcClient::ExchangeCodeAsync(
    const std::string& code, const std::string& redirectUri,
    const std::string& codeVerifier) const {
  const std::string authority = options_.Authority.value_or("");
  const std::string form = "grant_type=authorization_code&code=" + EscapeDataString(code) +
                           "&redirect_uri=" + EscapeDataString(redirectUri) +
                           "&client_id=" + EscapeDataString(options_.ClientId) +
                           "&code_verifier=" + EscapeDataString(codeVerifier);
  http::ClientResponse answer;
  try {
    // Thrown inside the try, so that a wrong scheme ends in the same log entry and empty result as
    // a failed connection, before the code and verifier are sent.
    if (!IsHttps(authority)) {
      throw http::HttpClientError("the authority's address is not an https address");
    }
    answer = http_.Post(authority + "/connect/token", form, "application/x-www-form-urlencoded");
  } catch (const std::exception& e) {
    log_.Error(e, "Token exchange failed for authority {Authority}", authority);
    return std::nullopt;
  }
  // The status is not tested: OAuth errors arrive as JSON with status 400, and Callback wants
  // their error text. It is only logged when the body cannot be read.
  auto response = ReadTokenResponse(answer.body);
  if (!response) {
    log_.Error(
        "Token exchange failed for authority {Authority}: answer {StatusCode} is not a token "
        "response",
        authority, answer.status);
  }
  return response;
}

}  // namespace web::account
