/*
 * Wraps the rest of the request pipeline with the CORS protocol. A request without an Origin
 * header passes through untouched, a preflight is answered here without reaching the next handler,
 * and any other request runs first and has headers added to its response. The policy is moved into
 * the returned middleware, so later changes to the caller's copy have no effect.
 */
#include "platform/http/Cors.h"

#include <algorithm>

namespace platform::http {
namespace {

void AddOriginHeaders(const CorsPolicy& policy, std::string_view origin, Response& response) {
  // Browsers refuse "*" on a credentialed response, so with credentials the origin itself is sent
  // back. Vary then tells caches that the answer differs by origin.
  if (policy.anyOrigin && !policy.allowCredentials) {
    response.headers.Set("Access-Control-Allow-Origin", "*");
  } else {
    response.headers.Set("Access-Control-Allow-Origin", std::string(origin));
    response.headers.Add("Vary", "Origin");
  }
  if (policy.allowCredentials) response.headers.Set("Access-Control-Allow-Credentials", "true");
}

}  // namespace

bool CorsPolicy::IsOriginAllowed(std::string_view origin) const {
  if (anyOrigin) return true;
  // Origins are compared ignoring case, as browsers send scheme and host in lower case anyway.
  return std::any_of(origins.begin(), origins.end(),
                     [&](const std::string& o) { return EqualsIgnoreCase(o, origin); });
}

Middleware CorsMiddleware(CorsPolicy policy) {
  return [policy = std::move(policy)](Request& request, const Next& next) {
    const auto origin = request.Header("Origin");
    if (!origin) return next(request);
    const auto requestedMethod = request.Header("Access-Control-Request-Method");
    // An OPTIONS request that names no requested method is not a preflight and goes on to the next
    // handler.
    if (request.method == "OPTIONS" && requestedMethod) {
      auto response = Response::Status(204);
      // A refused origin gets the same 204 but no CORS headers, and their absence is what makes
      // the browser block the call.
      if (policy.IsOriginAllowed(*origin)) {
        AddOriginHeaders(policy, *origin, response);
        response.headers.Set("Access-Control-Allow-Methods", std::string(*requestedMethod));
        if (const auto h = request.Header("Access-Control-Request-Headers")) {
          response.headers.Set("Access-Control-Allow-Headers", std::string(*h));
        }
      }
      return response;
    }
    auto response = next(request);
    if (policy.IsOriginAllowed(*origin)) AddOriginHeaders(policy, *origin, response);
    return response;
  };
}

}  // namespace platform::http
