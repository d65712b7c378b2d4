/*
 * Supplies the callbacks that bound how many requests one network may have on the lane for
 * handlers that call other hosts. Both go through BlockOf, so the network named in the log line is
 * the one the request was counted against.
 */
#include "web/host/CallingOutOwners.h"

#include <memory>
#include <string>

#include "platform/http/ConnectionLimits.h"
#include "platform/http/IntervalGate.h"
#include "platform/logging/Logger.h"
#include "web/contract/Contract.h"
#include "web/host/RateLimits.h"

namespace web::host {
namespace http = platform::http;

namespace {

// GetIpAddress turns an empty remote address into "unknown", so requests without an address are
// all keyed from that same text.
std::string BlockOf(const http::Request& request) {
  return http::AddressBlockKey(GetIpAddress(request));
}

}  // namespace

http::Application::CallingOutOwners CallingOutOwnersPolicy() {
  http::Application::CallingOutOwners policy;
  policy.owners = [](const http::Request& request) {
    return std::vector<http::BodiesInFlight::Owner>{
        {"block:" + BlockOf(request), kMaxCallingOutPerBlock}};
  };
  policy.refuse = [gate = std::make_shared<http::IntervalGate>(http::kBusyLogInterval)](
                      http::Request& request) {
    // Take gives a value only when a line may be written, and the value is the number of refusals
    // held back since the last one. The 503 below goes out either way.
    if (const auto held = gate->Take()) {
      platform::logging::Logger(std::string(kRateLimitingCategory))
          .Warning(
              "Refused {Method} {Endpoint} from {IpAddress}: its network {Block} has {Limit} "
              "calls to other hosts in flight ({Repeats} more refused since the last report)",
              request.method, request.path, GetIpAddress(request), BlockOf(request),
              kMaxCallingOutPerBlock, *held);
    }
    auto response = http::Response::Json(
        503, web::contract::Write(web::contract::Error(web::contract::ErrorCodes::ServerBusy),
                                  web::contract::Settings::Context));
    response.headers.Set("Retry-After", std::to_string(http::kBusyRetryAfter.count()));
    return response;
  };
  return policy;
}

}  // namespace web::host
