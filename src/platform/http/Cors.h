#pragma once

#include <string>
#include <vector>

#include "platform/http/Application.h"

namespace platform::http {

// Any method and any header are allowed; origins are either any (never with
// credentials, so the answer is "*") or exactly the listed ones with credentials.
struct CorsPolicy {
  bool anyOrigin = false;
  std::vector<std::string> origins;
  bool allowCredentials = false;

  bool IsOriginAllowed(std::string_view origin) const;
};

// Answers preflight requests itself (204) and adds the CORS headers to every
// other response of an allowed origin.
Middleware CorsMiddleware(CorsPolicy policy);

}  // namespace platform::http
