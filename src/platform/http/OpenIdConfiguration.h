#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/Rs256.h"
#include "platform/host/Clock.h"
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
// at most once per `minimumRefreshInterval`. While nothing is cached (the
// authority was down when the server started), a failed fetch is tried again
// on the fetcher's own, first after `firstRetryInterval` and then at twice the
// last interval up to `minimumRefreshInterval`, so that an authority that
// comes back is in use within about the time it was away (and never later
// than that interval), while one that stays away costs a request per interval.
//
// Fetches never run on the caller's thread: Get and Refresh only ask a
// fetcher thread of the manager's own and answer from what is cached, at once
// and without waiting for the authority. Until a first fetch has succeeded
// there is nothing to answer with, and Get throws; an authority that is slow
// or unreachable therefore costs callers nothing but that refusal.
class OpenIdConfigurationManager {
 public:
  struct Options {
    std::string authority;  // base address; the document is at "/.well-known/openid-configuration"
    HttpClientOptions client;
    std::chrono::seconds refreshInterval{std::chrono::hours(12)};
    std::chrono::seconds minimumRefreshInterval{30};
    std::chrono::milliseconds firstRetryInterval{1000};
    const host::IClock* clock = &host::SystemClock();
  };

  explicit OpenIdConfigurationManager(Options options);
  // Stops the fetcher, abandoning a fetch in flight.
  ~OpenIdConfigurationManager();
  OpenIdConfigurationManager(const OpenIdConfigurationManager&) = delete;
  OpenIdConfigurationManager& operator=(const OpenIdConfigurationManager&) = delete;

  // The cached configuration, also a stale one while its refresh is under
  // way. Throws OpenIdConfigurationError at once when nothing is cached (not
  // fetched yet, or the authority is not HTTPS, unreachable or answered
  // something unusable); the error names the last fetch's failure.
  std::shared_ptr<const OpenIdConfiguration> Get();
  // Asks for a refetch unless the last attempt is more recent than the
  // minimum interval, and returns what is cached now (throws as Get).
  std::shared_ptr<const OpenIdConfiguration> Refresh();
  // Asks for a fetch (unless one was attempted within the minimum interval),
  // e.g. at start so that the first tokens find keys.
  void Prefetch();
  // Waits until no fetch is asked for or in flight, or the timeout passes;
  // true when a configuration is cached then.
  bool WaitForFetch(std::chrono::milliseconds timeout);

  static std::string DiscoveryAddress(const std::string& authority);

 private:
  std::shared_ptr<const OpenIdConfiguration> Fetch() const;
  // With mutex_ held.
  void AskLocked(std::chrono::steady_clock::time_point now);
  std::shared_ptr<const OpenIdConfiguration> CurrentLocked() const;
  void RunFetcher();

  Options options_;
  HttpClient client_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::shared_ptr<const OpenIdConfiguration> current_;
  std::optional<std::chrono::steady_clock::time_point> fetchedAt_;
  std::optional<std::chrono::steady_clock::time_point> attemptedAt_;
  // While nothing is cached: when the fetcher tries again on its own
  // (steady clock), and the interval after the next failure.
  std::optional<std::chrono::steady_clock::time_point> retryAt_;
  std::chrono::milliseconds retryInterval_{0};
  std::string lastError_;
  bool asked_ = false;
  bool fetching_ = false;
  std::thread fetcher_;  // started with the first request
};

}  // namespace platform::http
