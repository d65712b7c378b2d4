#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/http/Router.h"
#include "web/service/WebOptions.h"

namespace web::service {

// The route groups' mapping steps, supplied by the endpoint classes that own
// them; a step left empty maps nothing (its group still exists).
struct EndpointGroupMappers {
  std::function<void(platform::http::RouteGroup&)> setup;        // "/api/setup"
  std::function<void(platform::http::RouteGroup&)> mods;         // "/api/mods"
  std::function<void(platform::http::RouteGroup&)> save;         // "/api/save"
  std::function<void(platform::http::RouteGroup&)> game;         // "/api/game"
  std::function<void(platform::http::RouteGroup&)> auth;         // "/api/auth"
  std::function<void(platform::http::RouteGroup&)> players;      // "/api/admin", in this order:
  std::function<void(platform::http::RouteGroup&)> gamePlayers;  //   players, game players,
  std::function<void(platform::http::RouteGroup&)> terminal;     //   terminal, settings
  std::function<void(platform::http::RouteGroup&)> settings;
  std::function<void(platform::http::RouteGroup&)> users;  // "/api/users"
};

// The text "pong".
platform::http::Response HandlePing(platform::http::Request& request);

// GET "/ping", then the seven groups with their tags and group-wide access,
// each handed to its mapper in the fixed order.
void MapAllEndpoints(platform::http::Router& router, const WebOptions& options,
                     const EndpointGroupMappers& mappers);

// "wwwroot" in the executable's folder when it exists.
std::optional<std::filesystem::path> ResolveWebRootPath(
    const std::filesystem::path& executableFolder);

// The admin panel's fallback "{*path:nonfile}" (every verb, anonymous):
// 404 under "/api", else the web root's "index.html" as "text/html" (404 when missing).
void MapSpaFallback(platform::http::Router& router, const std::filesystem::path& webRoot);

}  // namespace web::service
