#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Application.h"

namespace web::host {

// The administrator session rides in a cookie that the browser also sends
// with a form posted from another site (SameSite Lax still allows a page on
// another port of the same host), so a state-changing request that carries
// the session cookie must come from a page of ours. A request with an unsafe
// method, the session cookie and an "Origin" header that is neither this
// server's own origin (scheme and Host) nor one of `corsOrigins` (listed
// exactly; "*" allows no credentials and so admits nobody here) is answered
// 403 before it is authenticated. Requests without an Origin (game clients,
// API-key automation, old browsers on same-origin forms) pass.
platform::http::Middleware SessionOriginCheck(std::vector<std::string> corsOrigins);

// "http://" or "https://" (as the connection came in) followed by the Host
// header; a default port is left out, as browsers leave it out of Origin.
std::string OwnOrigin(const platform::http::Request& request);

}  // namespace web::host
