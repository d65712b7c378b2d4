#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/host/Clock.h"
#include "platform/http/Application.h"

namespace platform::http {

// Partitions whose window has run out hold no state worth keeping; they are
// dropped once this many partitions exist, so memory stays bounded by the
// number of callers active within one window.
inline constexpr std::size_t kRateLimitEvictionThreshold = 1024;
// Hard cap on partitions. At the cap the partition whose window started
// earliest gives way to the newcomer: refusing newcomers instead would let
// anyone who can make this many partitions lock every new caller out.
inline constexpr std::size_t kMaxRateLimitPartitions = 100'000;
static_assert(kRateLimitEvictionThreshold < kMaxRateLimitPartitions);

struct FixedWindowPolicy {
  int permitLimit = 1;
  std::chrono::milliseconds window{60'000};
};

struct RateLimitLease {
  bool acquired = true;
  std::chrono::seconds retryAfter{0};  // until the partition's window restarts
};

// Fixed windows per (policy, partition): each window starts with the
// partition's first request and admits `permitLimit` requests; no queue.
class FixedWindowRateLimiter {
 public:
  explicit FixedWindowRateLimiter(const host::IClock& clock = host::SystemClock());

  void AddPolicy(std::string name, FixedWindowPolicy policy);
  bool HasPolicy(std::string_view name) const;
  // Throws std::logic_error for an unknown policy.
  RateLimitLease TryAcquire(std::string_view policy, std::string_view partition);
  std::size_t PartitionCount() const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int used = 0;
    std::chrono::milliseconds length{0};  // the policy's window
    std::list<std::string>::iterator order;
  };
  void EvictExpired(std::chrono::steady_clock::time_point now);

  const host::IClock& clock_;
  std::map<std::string, FixedWindowPolicy, std::less<>> policies_;
  mutable std::mutex mutex_;  // guards windows_ and byStart_
  std::unordered_map<std::string, Window> windows_;
  // The keys of windows_ by the start of their window, earliest first.
  std::list<std::string> byStart_;
};

struct RateLimiterOptions {
  // The partition of a request, e.g. its remote address.
  std::function<std::string(const Request&)> partitionKey;
  // The answer to a refused request.
  std::function<Response(Request&, const RateLimitLease&)> onRejected;
};

// Applies the endpoint's rate-limit policy, if it names one.
Middleware RateLimiterMiddleware(std::shared_ptr<FixedWindowRateLimiter> limiter,
                                 RateLimiterOptions options);

}  // namespace platform::http
