/*
 * Limits how many requests a caller may make per window and logs the refusals at a bounded rate.
 * RateLimiting joins the parts: GetPartitionKey decides whose permits a request uses, and
 * RejectRateLimited builds the answer when the limiter refuses. GetIpAddress and GetSourceKey also
 * serve the limits on bodies in flight and on calls to other hosts.
 */
#include "web/host/RateLimits.h"

#include "platform/http/ConnectionLimits.h"
#include "platform/logging/Logger.h"
#include "web/contract/Contract.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::host {
namespace http = platform::http;

std::string GetIpAddress(const http::Request& request) {
  return request.remoteAddress.empty() ? std::string("unknown") : request.remoteAddress;
}

std::string GetSourceKey(const http::Request& request) {
  // An empty address does not go through SourceKey; such requests share the one key "unknown".
  return request.remoteAddress.empty() ? GetIpAddress(request)
                                       : http::SourceKey(request.remoteAddress);
}

std::string GetPartitionKey(const http::Request& request) {
  // The all-zero GUID falls through to the address, or every request carrying it would draw on one
  // partition. The "user:" and "ip:" prefixes keep the two kinds of key apart.
  if (const auto guid = GetUserGuid(request); guid && *guid != platform::io::Guid::Empty()) {
    return "user:" + guid->ToString();
  }
  return "ip:" + GetSourceKey(request);
}

std::shared_ptr<http::FixedWindowRateLimiter> MakeRateLimiter(const platform::host::IClock& clock) {
  auto limiter = std::make_shared<http::FixedWindowRateLimiter>(clock);
  limiter->AddPolicy(std::string(kVerifyPinPolicy), {kVerifyPinPermits, kRateLimitWindow});
  limiter->AddPolicy(std::string(kGameConnectPolicy), {kGameConnectPermits, kRateLimitWindow});
  return limiter;
}

http::Response RejectRateLimited(http::Request& request, const http::RateLimitLease& lease,
                                 http::IntervalGate& logGate) {
  const platform::logging::Logger log{std::string(kRateLimitingCategory)};
  const auto retryAfter =
      lease.retryAfter.count() > 0 ? lease.retryAfter.count() : kRateLimitWindow.count();
  // Only the log line is gated, not the answer. No value means that nothing is written, 0 that no
  // refusal was held back since the last line, and a higher count goes into the text.
  if (const auto held = logGate.Take()) {
    if (*held == 0) {
      log.Warning(
          "Rate limit exceeded. IP: {IpAddress}, Endpoint: {Method} {Endpoint}, Retry-After: "
          "{RetryAfter}s",
          GetIpAddress(request), request.method, request.path,
          static_cast<std::int64_t>(retryAfter));
    } else {
      log.Warning(
          "Rate limit exceeded. IP: {IpAddress}, Endpoint: {Method} {Endpoint}, Retry-After: "
          "{RetryAfter}s ({Refused} more refused since the last report)",
          GetIpAddress(request), request.method, request.path,
          static_cast<std::int64_t>(retryAfter), *held);
    }
  }
  auto response = http::Response::Json(
      429, web::contract::Write(web::contract::Error(web::contract::ErrorCodes::RateLimitExceeded),
                                web::contract::Settings::Context));
  response.headers.Set("Retry-After", std::to_string(retryAfter));
  return response;
}

http::Middleware RateLimiting(std::shared_ptr<http::FixedWindowRateLimiter> limiter) {
  // Anyone can be refused at will, so the refusals write one line a second; the next line
  // carries the count of those held back.
  auto logGate = std::make_shared<http::IntervalGate>(kRateLimitLogInterval);
  // Refusals under both policies and from all callers share this one gate, so a refusal that was
  // held back shows up only in the count of a later line.
  return http::RateLimiterMiddleware(
      std::move(limiter),
      {GetPartitionKey, [logGate](http::Request& request, const http::RateLimitLease& lease) {
         return RejectRateLimited(request, lease, *logGate);
       }});
}

}  // namespace web::host
