/*
 * Refuses state-changing requests that carry the session cookie but name a foreign page as their
 * origin. The middleware lets a request go on at the first test that clears it: its method, a
 * missing Origin or cookie, this server's own origin, then the configured ones.
 */
#include "web/host/SessionOriginCheck.h"

#include <algorithm>

#include "platform/http/Headers.h"
#include "web/host/AuthNames.h"

namespace web::host {
namespace http = platform::http;

namespace {

// Methods are compared exactly, so one that is not listed here, or is in lower case, counts as
// state-changing.
bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

std::string OwnOrigin(const http::Request& request) {
  const std::string scheme = request.secure ? "https" : "http";
  std::string host(http::TrimWhitespace(request.Header("Host").value_or("")));
  const std::string_view defaultPort = request.secure ? ":443" : ":80";
  // The colon is part of the match: over https "example.test:443" loses its port, while
  // "example.test:8443" keeps it. A Host that is nothing but the port is left as it is.
  if (host.size() > defaultPort.size() && host.ends_with(defaultPort)) {
    host.resize(host.size() - defaultPort.size());
  }
  return scheme + "://" + host;
}

http::Middleware SessionOriginCheck(std::vector<std::string> corsOrigins) {
  // Entries are compared as plain text, not as patterns, so "*" is taken out and cannot match an
  // Origin header of that very text.
  std::erase(corsOrigins, "*");
  return [corsOrigins = std::move(corsOrigins)](http::Request& request, const http::Next& next) {
    if (IsSafeMethod(request.method)) return next(request);
    const auto origin = request.Header("Origin");
    if (!origin || !request.Cookie(kSessionCookieName)) return next(request);
    const auto text = http::TrimWhitespace(*origin);
    // Browsers send the text "null" for a page with an opaque origin; it equals no origin of this
    // server, so it is refused unless it is listed.
    const bool ours =
        http::EqualsIgnoreCase(text, OwnOrigin(request)) ||
        std::any_of(corsOrigins.begin(), corsOrigins.end(),
                    [&](const std::string& o) { return http::EqualsIgnoreCase(o, text); });
    if (ours) return next(request);
    return http::Response::Status(403);
  };
}

}  // namespace web::host
