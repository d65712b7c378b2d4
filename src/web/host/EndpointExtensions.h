#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/Router.h"
#include "web/host/WebOptions.h"

namespace web::host {

// Who may call a group's routes, unless a route says otherwise: anyone, the
// named policy, or (neither set) the host's fallback policy.
struct GroupAccess {
  static GroupAccess Anonymous();
  static GroupAccess Policy(std::string_view name);
  static GroupAccess Fallback();

  bool anonymous = false;
  std::optional<std::string> policy;
};

// What a route group is before its routes: the prefix its routes' patterns
// are relative to, its tags and its group-wide access.
struct GroupHead {
  std::string prefix;
  std::vector<std::string> tags;
  GroupAccess access;
};

// One route group as the host maps it; an empty step maps no routes (the
// group still exists).
struct EndpointGroup {
  GroupHead head;
  std::function<void(platform::http::RouteGroup&)> routes;
};

// The text "pong".
platform::http::Response HandlePing(platform::http::Request& request);

// GET "/ping", then each group in its order: its tags, its access, its routes.
void MapAllEndpoints(platform::http::Router& router, const WebOptions& options,
                     const std::vector<EndpointGroup>& groups);

// "wwwroot" in the executable's folder when it exists.
std::optional<std::filesystem::path> ResolveWebRootPath(
    const std::filesystem::path& executableFolder);

// The admin panel's fallback "{*path:nonfile}" (every verb, anonymous):
// 404 under "/api", else the web root's "index.html" as "text/html" (404 when missing).
void MapSpaFallback(platform::http::Router& router, const std::filesystem::path& webRoot);

}  // namespace web::host
