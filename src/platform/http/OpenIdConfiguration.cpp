/*
 * Keeps an authority's endpoints and signing keys in memory and renews them on one background
 * thread, started at the first request for a fetch. Callers do not wait for the network: they get
 * what is cached, however old, or an exception when nothing is. The flags, times and cached
 * pointer are shared under mutex_, which the fetcher releases while it talks to the authority.
 * changed_ carries signals both ways, waking the fetcher for work and WaitForFetch when a fetch
 * ends.
 */
#include "platform/http/OpenIdConfiguration.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/http/Headers.h"

namespace platform::http {
namespace json = boost::json;
namespace {

bool IsHttps(std::string_view url) { return StartsWithIgnoreCase(url, "https://"); }

json::object FetchJson(const HttpClient& client, const std::string& url,
                       const std::atomic<bool>& cancel) {
  // Applies to the key set's address too, so a discovery document cannot lead the fetch to plain
  // HTTP.
  if (!IsHttps(url)) throw OpenIdConfigurationError(fmt::format("{} is not an HTTPS address", url));
  ClientResponse response;
  try {
    ClientRequest request;
    request.url = url;
    // The destructor sets this flag, which is how a request under way learns that it should end.
    request.cancel = &cancel;
    response = client.Send(request);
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

// A missing value and one that is not a string both give an empty text, so callers test for one
// case.
std::string Text(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

OpenIdConfigurationManager::OpenIdConfigurationManager(Options options)
    : options_(std::move(options)), client_([&] {
        // Reads options_, which must therefore be declared before client_. The minimum lowers a
        // larger response limit and leaves a smaller one alone.
        auto c = options_.client;
        c.maxResponseBytes = std::min(c.maxResponseBytes, kMaxDiscoveryDocumentBytes);
        return c;
      }()) {}

std::string OpenIdConfigurationManager::DiscoveryAddress(const std::string& authority) {
  std::string address = authority;
  if (address.empty() || address.back() != '/') address.push_back('/');
  return address + ".well-known/openid-configuration";
}

std::shared_ptr<const OpenIdConfiguration> OpenIdConfigurationManager::Fetch() const {
  if (!IsHttps(options_.authority)) {
    throw OpenIdConfigurationError("The MetadataAddress or Authority must use HTTPS.");
  }
  const auto discovery = FetchJson(client_, DiscoveryAddress(options_.authority), stopping_);
  auto config = std::make_shared<OpenIdConfiguration>();
  config->issuer = Text(discovery, "issuer");
  config->jwksUri = Text(discovery, "jwks_uri");
  config->authorizationEndpoint = Text(discovery, "authorization_endpoint");
  config->tokenEndpoint = Text(discovery, "token_endpoint");
  config->endSessionEndpoint = Text(discovery, "end_session_endpoint");
  config->userinfoEndpoint = Text(discovery, "userinfo_endpoint");
  if (config->jwksUri.empty())
    throw OpenIdConfigurationError("discovery document names no jwks_uri");
  const auto jwks = FetchJson(client_, config->jwksUri, stopping_);
  const auto* keys = jwks.if_contains("keys");
  if (keys == nullptr || !keys->is_array()) throw OpenIdConfigurationError("key set holds no keys");
  std::size_t seen = 0;
  for (const auto& k : keys->as_array()) {
    // Counts entries looked at, including those skipped below, so that a long list of unusable
    // keys is bounded too.
    if (++seen > kMaxJwksKeys) break;
    if (!k.is_object()) continue;
    const auto& key = k.as_object();
    const auto use = Text(key, "use");
    const auto alg = Text(key, "alg");
    // "use" and "alg" are optional in a key, so their absence is accepted, but a value that names
    // another purpose or algorithm rules the key out.
    if (Text(key, "kty") != "RSA" || (!use.empty() && use != "sig") ||
        (!alg.empty() && alg != "RS256"))
      continue;
    auto rsa = platform::crypto::RsaPublicKey::FromJwk(Text(key, "n"), Text(key, "e"));
    // One unreadable key is passed over without failing the whole set.
    if (!rsa) continue;
    config->signingKeys.emplace(
        Text(key, "kid"), std::make_shared<const platform::crypto::RsaPublicKey>(std::move(*rsa)));
  }
  return config;
}

OpenIdConfigurationManager::~OpenIdConfigurationManager() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the fetcher cannot test its condition, miss the change and then
    // sleep through the notification. The join comes after the lock is released, because the
    // fetcher needs it to leave.
    stopping_ = true;
  }
  changed_.notify_all();
  if (fetcher_.joinable()) fetcher_.join();
}

// The caller holds mutex_. Requests made while one is waiting or being fetched merge into it, and
// one that comes too soon after the last attempt is dropped without an error.
void OpenIdConfigurationManager::AskLocked(std::chrono::steady_clock::time_point now) {
  if (asked_ || fetching_ || stopping_) return;
  // After a failure (or a refresh just done), do not hammer the authority;
  // while nothing is cached, not more often than the fetcher retries.
  const std::chrono::milliseconds interval =
      current_ || retryInterval_.count() == 0
          ? std::chrono::milliseconds(options_.minimumRefreshInterval)
          : std::min<std::chrono::milliseconds>(retryInterval_, options_.minimumRefreshInterval);
  if (attemptedAt_ && now - *attemptedAt_ < interval) return;
  asked_ = true;
  // The new thread blocks on mutex_ until the caller releases it, then finds asked_ set and does
  // not sleep.
  if (!fetcher_.joinable()) fetcher_ = std::thread([this] { RunFetcher(); });
  changed_.notify_all();
}

std::shared_ptr<const OpenIdConfiguration> OpenIdConfigurationManager::CurrentLocked() const {
  // A cached configuration wins over lastError_, so a failed renewal does not stop tokens from
  // being checked.
  if (current_) return current_;
  throw OpenIdConfigurationError(
      lastError_.empty() ? "the authority's configuration is not available yet"
                         : "the authority's configuration is not available: " + lastError_);
}

void OpenIdConfigurationManager::RunFetcher() {
  std::unique_lock lock(mutex_);
  const auto askedOrStopping = [this] { return asked_ || stopping_; };
  while (true) {
    if (!current_ && retryAt_) {
      // Nothing to answer with: try again when due, unless asked sooner.
      if (!changed_.wait_until(lock, *retryAt_, askedOrStopping)) asked_ = true;
    } else {
      changed_.wait(lock, askedOrStopping);
    }
    // Tested before asked_, so a request still waiting at shutdown is dropped.
    if (stopping_) return;
    asked_ = false;
    fetching_ = true;
    // Taken at the start, so the minimum interval runs from the beginning of an attempt, whether
    // it succeeds or fails.
    attemptedAt_ = options_.clock->Now();
    lock.unlock();
    std::shared_ptr<const OpenIdConfiguration> fetched;
    std::string error;
    try {
      fetched = Fetch();
    } catch (const std::exception& e) {
      error = e.what();
    }
    lock.lock();
    fetching_ = false;
    if (fetched) {
      current_ = std::move(fetched);
      fetchedAt_ = options_.clock->Now();
      lastError_.clear();
      retryAt_.reset();
      retryInterval_ = std::chrono::milliseconds(0);
    } else {
      lastError_ = std::move(error);
      // With a configuration cached no retry is timed; a later call to Get or Refresh asks again.
      if (!current_) {
        const std::chrono::milliseconds most = options_.minimumRefreshInterval;
        // Doubles up to the cap: with a first interval of 1 s and a minimum refresh interval of 5
        // s, the waits are 1, 2, 4, 5 and 5 s.
        retryInterval_ = retryInterval_.count() == 0 ? std::min(options_.firstRetryInterval, most)
                                                     : std::min(retryInterval_ * 2, most);
        retryAt_ = std::chrono::steady_clock::now() + retryInterval_;
      }
    }
    changed_.notify_all();
  }
}

std::shared_ptr<const OpenIdConfiguration> OpenIdConfigurationManager::Get() {
  std::lock_guard lock(mutex_);
  const auto now = options_.clock->Now();
  // Once past the refresh interval, the old configuration is still returned below while the
  // fetcher renews it.
  if (current_ && fetchedAt_ && now - *fetchedAt_ < options_.refreshInterval) return current_;
  AskLocked(now);
  return CurrentLocked();
}

// Asks whatever the age of the cache, though the minimum interval still applies, and returns what
// is held now rather than the result of that fetch.
std::shared_ptr<const OpenIdConfiguration> OpenIdConfigurationManager::Refresh() {
  std::lock_guard lock(mutex_);
  AskLocked(options_.clock->Now());
  return CurrentLocked();
}

void OpenIdConfigurationManager::Prefetch() {
  std::lock_guard lock(mutex_);
  AskLocked(options_.clock->Now());
}

bool OpenIdConfigurationManager::WaitForFetch(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns at once when nothing is asked for or under way. The result says whether a
  // configuration is cached, which may be an older one after a failure or a timeout.
  changed_.wait_for(lock, timeout, [this] { return !asked_ && !fetching_; });
  return current_ != nullptr;
}

}  // namespace platform::http
