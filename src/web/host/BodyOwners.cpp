/*
 * Supplies the two callbacks that bound how many request bodies one caller may have in flight. The
 * first names the owners a request counts against, each with its own bound; the second notes a
 * refusal in a shared log and answers 429. That log is the only state kept here, and it lives as
 * long as the refuse callback or a copy of it.
 */
#include "web/host/BodyOwners.h"

#include <memory>
#include <mutex>
#include <string>

#include "platform/logging/Logger.h"
#include "web/contract/Contract.h"
#include "web/host/ClaimsPrincipalExtensions.h"
#include "web/host/RateLimits.h"

namespace web::host {
namespace http = platform::http;

namespace {

// Lets one refusal line through per interval and counts the ones it held back.
class RefusalLog {
 public:
  void Note(const http::Request& request) {
    std::size_t held = 0;
    {
      // The lock covers only the bookkeeping. The line is written after the block ends, so other
      // refusals do not wait for the logger.
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      // logged_ is tested first because last_ has no real time in it before the first line.
      // Refusals at 0, 3, 9 and 11 seconds give two lines, the second reporting 2 held back.
      if (logged_ && now - last_ < kBodiesRefusedLogInterval) {
        ++held_;
        return;
      }
      logged_ = true;
      last_ = now;
      held = std::exchange(held_, 0);
    }
    log_.Warning(
        "Refused the body of {Method} {Endpoint} from {IpAddress}: too many bodies in flight "
        "({Repeats} more refused since the last report)",
        request.method, request.path, GetIpAddress(request), held);
  }

 private:
  platform::logging::Logger log_{std::string(kRateLimitingCategory)};
  std::mutex mutex_;  // guards the three below
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::size_t held_ = 0;
};

}  // namespace

http::Application::BodyOwners BodyOwnersPolicy() {
  http::Application::BodyOwners policy;
  policy.owners = [](const http::Request& request) {
    std::vector<http::BodiesInFlight::Owner> owners;
    owners.push_back({"ip:" + GetSourceKey(request), kMaxBodiesInFlightPerSource});
    // A request with a GUID counts under both owners, so changing address does not lift the user's
    // bound of 4. The all-zero GUID gets no user entry, or all requests carrying it would share
    // one bound.
    if (const auto guid = GetUserGuid(request); guid && *guid != platform::io::Guid::Empty()) {
      owners.push_back({"user:" + guid->ToString(), kMaxBodiesInFlightPerUser});
    }
    return owners;
  };
  // RefusalLog holds a mutex and cannot be copied, so the callback owns it through a shared_ptr;
  // copies of the callback then share one interval and one count.
  policy.refuse = [log = std::make_shared<RefusalLog>()](http::Request& request) {
    log->Note(request);
    auto response = http::Response::Json(
        429,
        web::contract::Write(web::contract::Error(web::contract::ErrorCodes::RateLimitExceeded),
                             web::contract::Settings::Context));
    response.headers.Set("Retry-After", std::to_string(kBodiesInFlightRetryAfter.count()));
    return response;
  };
  return policy;
}

}  // namespace web::host
