/*
 * Fills the router from a list of route groups and serves the panel's index page for paths outside
 * the API that reach the fallback. MapAllEndpoints sets a group's tags and access before it runs
 * the group's own routes step, so the routes are added to a group whose rules are already in
 * place.
 */
#include "web/host/EndpointExtensions.h"

#include "platform/http/StaticFiles.h"
#include "web/host/WebAuthentication.h"

namespace web::host {
namespace http = platform::http;

GroupAccess GroupAccess::Anonymous() { return {true, std::nullopt}; }
GroupAccess GroupAccess::Policy(std::string_view name) { return {false, std::string(name)}; }
GroupAccess GroupAccess::Fallback() { return {false, std::nullopt}; }

http::Response HandlePing(http::Request&) { return http::Response::Text(200, "pong"); }

void MapAllEndpoints(http::Router& router, const WebOptions&,
                     const std::vector<EndpointGroup>& groups) {
  router.Map("GET", "/ping", HandlePing).WithTags({"Ping"}).AllowAnonymous();
  for (const auto& [head, routes] : groups) {
    auto& group = router.MapGroup(head.prefix).WithTags(head.tags);
    // An access built by Fallback passes both tests by, so the group gets no rule of its own and
    // the host's fallback policy decides.
    if (head.access.anonymous) group.AllowAnonymous();
    if (head.access.policy) group.RequireAuthorization(*head.access.policy);
    if (routes) routes(group);
  }
}

std::optional<std::filesystem::path> ResolveWebRootPath(
    const std::filesystem::path& executableFolder) {
  const auto root = executableFolder / "wwwroot";
  std::error_code ec;
  // The error_code overload makes a failed lookup, such as denied access, count as no web root;
  // the other overload would throw.
  if (std::filesystem::is_directory(root, ec)) return root;
  return std::nullopt;
}

void MapSpaFallback(http::Router& router, const std::filesystem::path& webRoot) {
  auto provider = std::make_shared<const http::StaticFileProvider>(webRoot);
  router
      .MapFallback("{*path:nonfile}",
                   [provider](http::Request& request) {
                     // An unknown API path must give 404, or an API client would get an HTML page
                     // with status 200 and take it for an answer.
                     if (IsApiPath(request.path)) return http::Response::Status(404);
                     const auto index = provider->ResolveRelative("index.html");
                     if (!index) return http::Response::Status(404);
                     return http::FileResponse(*index, "text/html");
                   })
      .AllowAnonymous();
}

}  // namespace web::host
