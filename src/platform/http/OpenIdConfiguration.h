#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/Rs256.h"
#include "platform/http/HttpClient.h"

namespace platform::http {

inline constexpr std::size_t kMaxDiscoveryDocumentBytes = 1024 * 1024;
inline constexpr std::size_t kMaxJwksKeys = 64;

struct OpenIdConfiguration {
  std::string issuer;
  std::string jwksUri;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string endSessionEndpoint;
  std::string userinfoEndpoint;
  // RS256 signing keys by key id ("" for a key without one).
  std::map<std::string, std::shared_ptr<const platform::crypto::RsaPublicKey>> signingKeys;
};

class OpenIdConfigurationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The authority's discovery document and key set, fetched over HTTPS only,
// cached, refreshed after `refreshInterval`, and on request (an unknown key id)
// at most once per `minimumRefreshInterval`.
class OpenIdConfigurationManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    std::string authority;  // base address; the document is at "/.well-known/openid-configuration"
    HttpClientOptions client;
    std::chrono::seconds refreshInterval{std::chrono::hours(12)};
    std::chrono::seconds minimumRefreshInterval{30};
    Clock clock = [] { return std::chrono::steady_clock::now(); };
  };

  explicit OpenIdConfigurationManager(Options options);

  // Throws OpenIdConfigurationError when the authority is not HTTPS, cannot
  // be reached, or answers with something unusable (and nothing is cached).
  std::shared_ptr<const OpenIdConfiguration> Get();
  // Refetches unless the last fetch is more recent than the minimum interval.
  // Returns the (possibly unchanged) configuration.
  std::shared_ptr<const OpenIdConfiguration> Refresh();

  static std::string DiscoveryAddress(const std::string& authority);

 private:
  std::shared_ptr<const OpenIdConfiguration> Fetch();

  Options options_;
  HttpClient client_;
  std::mutex mutex_;  // guards current_, fetchedAt_, attemptedAt_
  std::shared_ptr<const OpenIdConfiguration> current_;
  std::optional<std::chrono::steady_clock::time_point> fetchedAt_;
  std::optional<std::chrono::steady_clock::time_point> attemptedAt_;
};

}  // namespace platform::http
