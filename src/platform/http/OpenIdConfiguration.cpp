#include "platform/http/OpenIdConfiguration.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/http/Headers.h"

namespace platform::http {
namespace json = boost::json;
namespace {

bool IsHttps(std::string_view url) { return StartsWithIgnoreCase(url, "https://"); }

json::object FetchJson(const HttpClient& client, const std::string& url) {
  if (!IsHttps(url)) throw OpenIdConfigurationError(fmt::format("{} is not an HTTPS address", url));
  ClientResponse response;
  try {
    response = client.Get(url);
  } catch (const HttpClientError& e) {
    throw OpenIdConfigurationError(e.what());
  }
  if (response.status != 200)
    throw OpenIdConfigurationError(fmt::format("{} answered {}", url, response.status));
  boost::system::error_code ec;
  auto value = json::parse(response.body, ec);
  if (ec || !value.is_object())
    throw OpenIdConfigurationError(fmt::format("{} did not answer a JSON object", url));
  return std::move(value.as_object());
}

std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

OpenIdConfigurationManager::OpenIdConfigurationManager(Options options)
    : options_(std::move(options)), client_([&] {
        auto c = options_.client;
        c.maxResponseBytes = std::min(c.maxResponseBytes, kMaxDiscoveryDocumentBytes);
        return c;
      }()) {}

std::string OpenIdConfigurationManager::DiscoveryAddress(const std::string& authority) {
  std::string address = authority;
  if (address.empty() || address.back() != '/') address.push_back('/');
  return address + ".well-known/openid-configuration";
}

std::shared_ptr<const OpenIdConfiguration> OpenIdConfigurationManager::Fetch() {
  if (!IsHttps(options_.authority)) {
    throw OpenIdConfigurationError("The MetadataAddress or Authority must use HTTPS.");
  }
  const auto discovery = FetchJson(client_, DiscoveryAddress(options_.authority));
  auto config = std::make_shared<OpenIdConfiguration>();
  config->issuer = Text(discovery, "issuer");
  config->jwksUri = Text(discovery, "jwks_uri");
  config->authorizationEndpoint = Text(discovery, "authorization_endpoint");
  config->tokenEndpoint = Text(discovery, "token_endpoint");
  config->endSessionEndpoint = Text(discovery, "end_session_endpoint");
  config->userinfoEndpoint = Text(discovery, "userinfo_endpoint");
  if (config->jwksUri.empty())
    throw OpenIdConfigurationError("discovery document names no jwks_uri");
  const auto jwks = FetchJson(client_, config->jwksUri);
  const auto* keys = jwks.if_contains("keys");
  if (keys == nullptr || !keys->is_array()) throw OpenIdConfigurationError("key set holds no keys");
  std::size_t seen = 0;
  for (const auto& k : keys->as_array()) {
    if (++seen > kMaxJwksKeys) break;
    if (!k.is_object()) continue;
    const auto& key = k.as_object();
    const auto use = Text(key, "use");
    const auto alg = Text(key, "alg");
    if (Text(key, "kty") != "RSA" || (!use.empty() && use != "sig") ||
        (!alg.empty() && alg != "RS256"))
      continue;
    auto rsa = platform::crypto::RsaPublicKey::FromJwk(Text(key, "n"), Text(key, "e"));
    if (!rsa) continue;
    config->signingKeys.emplace(
        Text(key, "kid"), std::make_shared<const platform::crypto::RsaPublicKey>(std::move(*rsa)));
  }
  return config;
}

std::shared_ptr<const OpenIdConfiguration> OpenIdConfigurationManager::Get() {
  std::lock_guard lock(mutex_);
  const auto now = options_.clock();
  if (current_ && fetchedAt_ && now - *fetchedAt_ < options_.refreshInterval) return current_;
  // After a failure, do not hammer the authority on every request.
  if (attemptedAt_ && now - *attemptedAt_ < options_.minimumRefreshInterval) {
    if (current_) return current_;
    throw OpenIdConfigurationError("the authority's configuration is not available yet");
  }
  attemptedAt_ = now;
  try {
    current_ = Fetch();
    fetchedAt_ = now;
  } catch (const OpenIdConfigurationError&) {
    if (current_) return current_;
    throw;
  }
  return current_;
}

std::shared_ptr<const OpenIdConfiguration> OpenIdConfigurationManager::Refresh() {
  {
    std::lock_guard lock(mutex_);
    const auto now = options_.clock();
    if (attemptedAt_ && now - *attemptedAt_ < options_.minimumRefreshInterval && current_)
      return current_;
    fetchedAt_.reset();
    attemptedAt_.reset();
  }
  return Get();
}

}  // namespace platform::http
