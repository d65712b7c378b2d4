#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/host/Clock.h"
#include "platform/http/IntervalGate.h"
#include "platform/http/RateLimiter.h"

namespace web::host {

inline constexpr std::string_view kVerifyPinPolicy = "verify-pin";
inline constexpr std::string_view kGameConnectPolicy = "game-connect";
inline constexpr int kVerifyPinPermits = 8;
inline constexpr int kGameConnectPermits = 10;
inline constexpr std::chrono::seconds kRateLimitWindow{60};
inline constexpr std::string_view kRateLimitingCategory = "RateLimiting";

// "user:" + the game ticket's GUID when there is one (and it is not all
// zeros), else "ip:" + the source key (GetSourceKey). The limiter runs before
// authentication, so in practice every partition is an address.
std::string GetPartitionKey(const platform::http::Request& request);
// The connection's remote address, or "unknown". Forwarding headers are not consulted.
std::string GetIpAddress(const platform::http::Request& request);
// The caller as a source whose share of a table is bounded: its IPv4 address,
// or for IPv6 its /64 network (one host is usually handed a whole /64, so
// counting single IPv6 addresses would bound nothing).
std::string GetSourceKey(const platform::http::Request& request);

// The limiter with the two policies.
std::shared_ptr<platform::http::FixedWindowRateLimiter> MakeRateLimiter(
    const platform::host::IClock& clock = platform::host::SystemClock());

// How often a refusal is logged at most; the others are counted into the next line.
inline constexpr std::chrono::seconds kRateLimitLogInterval{1};

// 429, "Retry-After", and {"Code":"RateLimit.Exceeded"}; logged as a Warning under
// "RateLimiting", when `logGate` lets the line through.
platform::http::Response RejectRateLimited(platform::http::Request& request,
                                           const platform::http::RateLimitLease& lease,
                                           platform::http::IntervalGate& logGate);

platform::http::Middleware RateLimiting(
    std::shared_ptr<platform::http::FixedWindowRateLimiter> limiter);

}  // namespace web::host
