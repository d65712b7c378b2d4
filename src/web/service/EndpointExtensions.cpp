/*
 * Lays out the web API's routes: a ping, then one group per path prefix with its tags and access
 * rule, filled by the mapper supplied for it. The admin panel is mapped separately, as a fallback
 * that serves its index page from the web root folder.
 */
#include "web/service/EndpointExtensions.h"

#include "platform/http/StaticFiles.h"
#include "web/service/AuthNames.h"
#include "web/service/WebAuthentication.h"

namespace web::service {
namespace http = platform::http;

http::Response HandlePing(http::Request&) { return http::Response::Text(200, "pong"); }

void MapAllEndpoints(http::Router& router, const WebOptions&, const EndpointGroupMappers& mappers) {
  router.Map("GET", "/ping", HandlePing).WithTags({"Ping"}).AllowAnonymous();
  const auto run = [](const std::function<void(http::RouteGroup&)>& mapper,
                      http::RouteGroup& group) {
    // Calling an empty std::function throws std::bad_function_call, so an unset mapper is skipped.
    if (mapper) mapper(group);
  };
  auto& setup = router.MapGroup("/api/setup").WithTags({"Setup"}).AllowAnonymous();
  run(mappers.setup, setup);
  auto& mods = router.MapGroup("/api/mods")
                   .WithTags({"Mods"})
                   .RequireAuthorization(std::string(kAnyAuthenticatedPolicy));
  run(mappers.mods, mods);
  auto& save = router.MapGroup("/api/save")
                   .WithTags({"Save"})
                   .RequireAuthorization(std::string(kGameTicketPolicy));
  run(mappers.save, save);
  auto& game = router.MapGroup("/api/game")
                   .WithTags({"Game"})
                   .RequireAuthorization(std::string(kGameTicketPolicy));
  run(mappers.game, game);
  auto& auth = router.MapGroup("/api/auth").WithTags({"Auth"});
  run(mappers.auth, auth);
  // Four mappers add to this one group in turn. As with the auth and users groups, only tags are
  // set here, no group-wide access rule.
  auto& admin = router.MapGroup("/api/admin").WithTags({"Admin"});
  run(mappers.players, admin);
  run(mappers.gamePlayers, admin);
  run(mappers.terminal, admin);
  run(mappers.settings, admin);
  auto& users = router.MapGroup("/api/users").WithTags({"Users"});
  run(mappers.users, users);
}

std::optional<std::filesystem::path> ResolveWebRootPath(
    const std::filesystem::path& executableFolder) {
  const auto root = executableFolder / "wwwroot";
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder come back as false instead of an
  // exception.
  if (std::filesystem::is_directory(root, ec)) return root;
  return std::nullopt;
}

void MapSpaFallback(http::Router& router, const std::filesystem::path& webRoot) {
  // Shared with the handler below, which outlives this function.
  auto provider = std::make_shared<const http::StaticFileProvider>(webRoot);
  router
      .MapFallback("{*path:nonfile}",
                   [provider](http::Request& request) {
                     // Checked first, so that an unknown API route gets a 404 and not the panel's
                     // HTML with a 200.
                     if (IsApiPath(request.path)) return http::Response::Status(404);
                     const auto index = provider->ResolveRelative("index.html");
                     if (!index) return http::Response::Status(404);
                     return http::FileResponse(*index, "text/html");
                   })
      .AllowAnonymous();
}

}  // namespace web::service
