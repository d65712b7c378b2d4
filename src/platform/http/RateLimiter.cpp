/*
 * Counts requests per policy and partition in fixed windows, and lets a middleware turn away those
 * over the limit. TryAcquire finds or creates the partition's window under the lock, then either
 * spends a permit or reports how long to wait. A hash map holds the windows and a list holds the
 * same keys by window start; the two must change together, since each window keeps its position in
 * the list. Policies are read without the lock, so AddPolicy must not run alongside TryAcquire.
 */
#include "platform/http/RateLimiter.h"

#include <iterator>
#include <stdexcept>

#include "platform/http/HttpLimits.h"
#include "platform/logging/Logger.h"

namespace platform::http {

FixedWindowRateLimiter::FixedWindowRateLimiter(const host::IClock& clock) : clock_(clock) {}

void FixedWindowRateLimiter::AddPolicy(std::string name, FixedWindowPolicy policy) {
  if (policy.permitLimit <= 0 || policy.window.count() <= 0)
    throw std::invalid_argument("rate-limit policy needs permits and a window");
  policies_[std::move(name)] = policy;
}

bool FixedWindowRateLimiter::HasPolicy(std::string_view name) const {
  return policies_.find(name) != policies_.end();
}

RateLimitLease FixedWindowRateLimiter::TryAcquire(std::string_view policyName,
                                                  std::string_view partition) {
  const auto it = policies_.find(policyName);
  if (it == policies_.end())
    throw std::logic_error("unknown rate-limit policy: " + std::string(policyName));
  const auto& policy = it->second;
  const auto now = clock_.Now();
  std::string key;
  key.reserve(policyName.size() + 1 + partition.size());
  // The separator keeps pairs apart that would otherwise join to the same text: "a" with "bc" and
  // "ab" with "c".
  key.append(policyName).push_back('\n');
  key.append(partition);

  std::lock_guard lock(mutex_);
  auto found = windows_.find(key);
  if (found == windows_.end()) {
    if (windows_.size() >= kRateLimitEvictionThreshold) EvictExpired(now);
    // The sweep may free nothing when the windows are still running; then the earliest one goes,
    // live or not. The map entry is erased first because its key is read from the list's front.
    if (windows_.size() >= kMaxRateLimitPartitions) {
      windows_.erase(byStart_.front());
      byStart_.pop_front();
    }
    byStart_.push_back(key);
    found =
        windows_.emplace(std::move(key), Window{now, 0, policy.window, std::prev(byStart_.end())})
            .first;
  }
  Window& w = found->second;
  if (now - w.start >= policy.window) {
    w.start = now;
    w.used = 0;
    // A restarted window is now the latest, so its key moves to the back. Splicing relinks the
    // node and keeps `w.order` valid.
    byStart_.splice(byStart_.end(), byStart_, w.order);
  }
  if (w.used < policy.permitLimit) {
    ++w.used;
    return {};
  }
  // More than zero here, as an expired window was restarted above. With a 60 s window and 10.2 s
  // gone, 49.8 s are left and the caller is told 50.
  const auto left = policy.window - (now - w.start);
  // Rounded up, so a client that waits as told finds the new window open.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
  if (seconds.count() < 1) seconds = std::chrono::seconds(1);
  return {false, seconds};
}

void FixedWindowRateLimiter::EvictExpired(std::chrono::steady_clock::time_point now) {
  // Earliest start first; windows of different lengths may leave an expired
  // one behind a live one, which the next sweep or the cap takes.
  while (!byStart_.empty()) {
    const auto entry = windows_.find(byStart_.front());
    if (now - entry->second.start < entry->second.length) break;
    windows_.erase(entry);
    byStart_.pop_front();
  }
}

std::size_t FixedWindowRateLimiter::PartitionCount() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

Middleware RateLimiterMiddleware(std::shared_ptr<FixedWindowRateLimiter> limiter,
                                 RateLimiterOptions options) {
  if (!options.partitionKey || !options.onRejected)
    throw std::invalid_argument("rate limiter needs a partition key and a rejection answer");
  return [limiter = std::move(limiter), options = std::move(options)](Request& request,
                                                                      const Next& next) {
    if (request.endpoint == nullptr || !request.endpoint->rateLimitPolicy) return next(request);
    const auto lease =
        limiter->TryAcquire(*request.endpoint->rateLimitPolicy, options.partitionKey(request));
    if (lease.acquired) return next(request);
    return options.onRejected(request, lease);
  };
}

}  // namespace platform::http
