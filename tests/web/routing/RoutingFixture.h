/*
 * Serves the web API's declared routes over loopback HTTP with a test's own callbacks behind them.
 * A test fills a FakeHandlers and hands it to RoutingServer, whose constructor has FakeRoutes swap
 * the callbacks into the declared routes through Plug, maps the result on an application, builds
 * it and starts a server. Send then makes one real request and returns the status, the body and a
 * few headers. When the declared routes and the fakes do not match, std::logic_error is thrown
 * during construction, before a request can be made.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include "platform/http/Application.h"

#include "platform/http/HttpServer.h"
#include "web/WebComposition.h"
#include "web/contract/RouteRecords.h"
#include "web/host/EndpointExtensions.h"
#include "web/routing/RouteTable.h"

#include "support/TestFiles.h"

namespace web::routing::testing {

namespace fs = std::filesystem;
namespace http = platform::http;

// Fakes for the handlers of the web API's routes, one per route; an empty
// one leaves its route answering 501. Every fake gets the request first, the
// request's unit of work when its route uses the database, then the route's
// record of route and query values when it takes any, then its body.
struct FakeHandlers {
  using Request = http::Request;
  using Uow = web::db::IUnitOfWork;
  using UserRoute = web::contract::UserGuidRoute;
  // The request is put in front of the listed types, so members name only what follows it:
  // Fn<Uow&, const UserRoute&> is a std::function<HandlerResult(Request&, Uow&, const
  // UserRoute&)>, and Fn<> takes the request alone.
  template <class... A>
  using Fn = std::function<HandlerResult(Request&, A...)>;

  // "/api/setup"
  Fn<Uow&> setupStatus;
  Fn<Uow&, const web::contract::VerifyPinRequest&> verifyPin;
  // "/api/mods"
  Fn<> getMods;
  Fn<const web::contract::ModRoute&> downloadMod;
  // "/api/save"
  Fn<const web::contract::SaveRoute&> getSave;
  Fn<const web::contract::SaveRoute&> putSave;
  // "/api/game"
  Fn<Uow&> connect;
  // "/api/auth"
  Fn<> login;
  Fn<> provider;
  Fn<Uow&> callback;
  Fn<> logout;
  Fn<Uow&> me;
  // "/api/admin"
  Fn<> playersOnline;
  Fn<> status;
  Fn<Uow&, const web::contract::GamePlayersQuery&> gamePlayers;
  // The body type is the optional itself and has to stay the same as Ban in FakeRoutes, which
  // passes it as the Body of this route.
  Fn<Uow&, const UserRoute&, const std::optional<web::contract::BanPlayerRequest>&> ban;
  Fn<Uow&, const UserRoute&> unban;
  Fn<Uow&, const UserRoute&> kick;
  Fn<Uow&, const UserRoute&, const std::optional<web::contract::WhitelistPlayerRequest>&> whitelist;
  Fn<Uow&, const UserRoute&> unwhitelist;
  Fn<> streamLogs;
  Fn<> clearLogs;
  Fn<Uow&> getSettings;
  Fn<Uow&, const web::contract::UpdateSettingRequest&> updateSetting;
  // "/api/users"
  Fn<Uow&> getUsers;
  Fn<Uow&, const UserRoute&> getUser;
  Fn<Uow&, const UserRoute&> deleteUser;
  Fn<Uow&, const UserRoute&, const web::contract::UpdatePermissionsRequest&> updatePermissions;
  Fn<Uow&, const UserRoute&, const web::contract::UpdateSuperuserRequest&> updateSuperuser;
  Fn<Uow&, const UserRoute&> grantAdmin;
  Fn<Uow&, const UserRoute&> revokeAdmin;
};

// Puts `fake` in place of the handler of the route `method` `pattern` of the
// group `prefix`; the record and body types must be the route's.
template <class Record, class Body, class F>
int Plug(std::vector<web::WebApiGroup>& groups, std::string_view prefix, std::string_view method,
         std::string_view pattern, const F& fake) {
  for (auto& group : groups) {
    // The search goes on after a group that lacks the route, so several groups may share one
    // prefix.
    if (group.head.prefix != prefix) continue;
    for (auto& route : group.routes) {
      // The pattern is compared as declared text, not matched like a URL: "/{userGuid:guid}" is
      // found only when written with the same parameter name and constraint.
      if (route.method != method || route.pattern != pattern) continue;
      // The route is changed in place inside the caller's vector. Record and Body are given to
      // both calls, so the adapter and the route it is put into agree on what is bound.
      ReplaceHandler<Record, Body>(route, AdaptHandler<Record, Body>(fake));
      // The 1 is the number of routes replaced; FakeRoutes adds these up to compare them with the
      // number declared.
      return 1;
    }
  }
  // A route renamed or removed from the declaration ends here, so its fake cannot go unused
  // without notice.
  throw std::logic_error("no route " + std::string(method) + " " + std::string(prefix) +
                         std::string(pattern));
}

// The web API's routes as its endpoints declare them, each handler a fake.
inline std::vector<web::WebApiGroup> FakeRoutes(const FakeHandlers& h) {
  using web::contract::UserGuidRoute;
  using Ban = std::optional<web::contract::BanPlayerRequest>;
  using Whitelist = std::optional<web::contract::WhitelistPlayerRequest>;
  // The table is a local copy that this function edits and returns by value, so each server gets
  // its own routes.
  auto r = web::DeclareWebApiRoutes({});
  // Each Plug below returns 1 or throws. The 31 calls therefore bring this to 31, which must equal
  // the number of declared routes at the end. A new route needs a member in FakeHandlers and one
  // call here.
  int plugged = 0;
  plugged += Plug<NoValues, NoBody>(r, "/api/setup", "GET", "/status", h.setupStatus);
  plugged += Plug<NoValues, web::contract::VerifyPinRequest>(r, "/api/setup", "POST", "/verify-pin",
                                                             h.verifyPin);
  plugged += Plug<NoValues, NoBody>(r, "/api/mods", "GET", "/", h.getMods);
  plugged +=
      Plug<web::contract::ModRoute, NoBody>(r, "/api/mods", "GET", "/{modId}", h.downloadMod);
  plugged += Plug<web::contract::SaveRoute, NoBody>(r, "/api/save", "GET", "/{type}", h.getSave);
  plugged += Plug<web::contract::SaveRoute, NoBody>(r, "/api/save", "PUT", "/{type}", h.putSave);
  plugged += Plug<NoValues, NoBody>(r, "/api/game", "POST", "/connect", h.connect);
  plugged += Plug<NoValues, NoBody>(r, "/api/auth", "GET", "/login", h.login);
  plugged += Plug<NoValues, NoBody>(r, "/api/auth", "GET", "/provider", h.provider);
  plugged += Plug<NoValues, NoBody>(r, "/api/auth", "GET", "/callback", h.callback);
  plugged += Plug<NoValues, NoBody>(r, "/api/auth", "POST", "/logout", h.logout);
  plugged += Plug<NoValues, NoBody>(r, "/api/auth", "GET", "/me", h.me);
  const std::string_view admin = "/api/admin";
  plugged += Plug<NoValues, NoBody>(r, admin, "GET", "/players/online", h.playersOnline);
  plugged += Plug<NoValues, NoBody>(r, admin, "GET", "/status", h.status);
  const std::string player = "/game-players/{userGuid:guid}";
  // The pattern has no placeholder, but the query values still take the Record position, so the
  // handler receives them where other routes receive their route values.
  plugged += Plug<web::contract::GamePlayersQuery, NoBody>(r, admin, "GET", "/game-players",
                                                           h.gamePlayers);
  // The joined pattern is a temporary string that lives until the call returns. Plug takes it as a
  // string_view and only compares it, so nothing refers to it afterwards.
  plugged += Plug<UserGuidRoute, Ban>(r, admin, "POST", player + "/ban", h.ban);
  plugged += Plug<UserGuidRoute, NoBody>(r, admin, "DELETE", player + "/ban", h.unban);
  plugged += Plug<UserGuidRoute, NoBody>(r, admin, "POST", player + "/kick", h.kick);
  plugged += Plug<UserGuidRoute, Whitelist>(r, admin, "POST", player + "/whitelist", h.whitelist);
  plugged += Plug<UserGuidRoute, NoBody>(r, admin, "DELETE", player + "/whitelist", h.unwhitelist);
  plugged += Plug<NoValues, NoBody>(r, admin, "GET", "/logs/stream", h.streamLogs);
  plugged += Plug<NoValues, NoBody>(r, admin, "DELETE", "/logs", h.clearLogs);
  plugged += Plug<NoValues, NoBody>(r, admin, "GET", "/settings", h.getSettings);
  plugged += Plug<NoValues, web::contract::UpdateSettingRequest>(r, admin, "PUT", "/settings",
                                                                 h.updateSetting);
  const std::string_view users = "/api/users";
  const std::string user = "/{userGuid:guid}";
  plugged += Plug<NoValues, NoBody>(r, users, "GET", "/", h.getUsers);
  plugged += Plug<UserGuidRoute, NoBody>(r, users, "GET", user, h.getUser);
  plugged += Plug<UserGuidRoute, NoBody>(r, users, "DELETE", user, h.deleteUser);
  plugged += Plug<UserGuidRoute, web::contract::UpdatePermissionsRequest>(
      r, users, "PUT", user + "/permissions", h.updatePermissions);
  plugged += Plug<UserGuidRoute, web::contract::UpdateSuperuserRequest>(
      r, users, "PUT", user + "/superuser", h.updateSuperuser);
  plugged += Plug<UserGuidRoute, NoBody>(r, users, "POST", user + "/admin", h.grantAdmin);
  plugged += Plug<UserGuidRoute, NoBody>(r, users, "DELETE", user + "/admin", h.revokeAdmin);
  std::size_t declared = 0;
  for (auto& group : r) {
    declared += group.routes.size();
    // The declared checks read services the fakes stand in for: none refuses.
    for (auto& route : group.routes) {
      if (route.beforeBody) {
        // The empty optional means there is no early response, so the request goes on to its body
        // and handler. The check is replaced rather than cleared, so such a route still has one to
        // run.
        route.beforeBody = [](http::Request&, web::db::IUnitOfWork&) {
          return std::optional<http::Response>();
        };
      }
    }
  }
  // Plug catches a fake without a route; this catches the reverse, a declared route that no call
  // replaced. Only totals are compared, so each route must be plugged exactly once: one plugged
  // twice would hide one left out.
  if (declared != static_cast<std::size_t>(plugged)) {
    throw std::logic_error("a declared route has no fake");
  }
  return r;
}

// The real route table on an application without authentication, served on
// 127.0.0.1 at a free port: matching, binding and pipelines over real HTTP.
class RoutingServer {
 public:
  RoutingServer(const FakeHandlers& handlers, RouteOptions options = {},
                std::optional<fs::path> webRoot = std::nullopt) {
    // The fallback is mapped only when a test passes a folder; without one, the application has
    // the endpoints alone.
    if (webRoot) web::host::MapSpaFallback(app_.Routes(), *webRoot);
    web::host::MapAllEndpoints(app_.Routes(), web::host::WebOptions{},
                               web::MapWebApiRoutes(FakeRoutes(handlers), std::move(options)));
    // Mapping has to be complete before this call, and the server below takes its handler and
    // planner from the built application.
    app_.Build();
    http::HttpServerOptions serverOptions;
    // Port 0 lets the system pick a free port, so servers in parallel test processes do not
    // collide. Send asks the server for the port actually chosen.
    serverOptions.endpoints.push_back({"127.0.0.1", 0, false});
    serverOptions.threads = 2;
    server_ = std::make_unique<http::HttpServer>(std::move(serverOptions), app_.AsHandler(),
                                                 app_.AsPlanner());
    // The server is already started when the constructor returns, so a test can call Send at once.
    server_->Start();
  }
  // Stopping comes first, while the application that the handler and planner came from still
  // exists.
  ~RoutingServer() { server_->Stop(); }

  http::Application& App() { return app_; }

  // A header missing from the response leaves its field empty, so a test cannot tell an absent
  // header from an empty one.
  struct Reply {
    int status = 0;
    std::string body;
    std::string allow;
    std::string contentType;
    std::string retryAfter;
  };

  // One request on its own connection, sent exactly as given: no header is
  // added but Host, and Content-Length when there is a body.
  Reply Send(const std::string& method, const std::string& path,
             std::optional<std::string> contentType = std::nullopt, std::string body = {},
             bool chunkedWithoutBody = false) const {
    namespace beast = boost::beast;
    // All calls below are synchronous, so this context is never run. The connection closes when
    // the socket goes out of scope on return.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server_->Port()});
    // The last argument, 11, is Beast's notation for HTTP/1.1.
    beast::http::request<beast::http::string_body> request(beast::http::string_to_verb(method),
                                                           path, 11);
    request.set(beast::http::field::host, "127.0.0.1");
    if (contentType) request.set(beast::http::field::content_type, *contentType);
    if (!body.empty()) {
      request.body() = std::move(body);
      // Called only for a body that is not empty, because for a POST or PUT without one Beast
      // would add "Content-Length: 0", a header the test did not ask for.
      request.prepare_payload();
    } else if (chunkedWithoutBody) {
      // Sends "Transfer-Encoding: chunked" followed by just the final empty chunk: the request
      // announces a body and then carries no bytes. The flag has no effect when a body is given.
      request.chunked(true);
    }
    beast::http::write(socket, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    // Like the write above, this overload throws on a network error, so a broken connection fails
    // the test instead of producing a Reply with status 0.
    beast::http::read(socket, buffer, response);
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    reply.body = response.body();
    // Indexing a response yields a view into it, so the value is copied into a string before the
    // response is destroyed.
    reply.allow = std::string(response[beast::http::field::allow]);
    reply.contentType = std::string(response[beast::http::field::content_type]);
    reply.retryAfter = std::string(response[beast::http::field::retry_after]);
    return reply;
  }

 private:
  // Declared before server_ so that it is destroyed after it; the server works with a handler and
  // planner taken from this application.
  http::Application app_;
  std::unique_ptr<http::HttpServer> server_;
};

// A temporary folder removed with the object.
using TempFolder = test_support::TempFolder;

// The name of the route whose handler ran, as its 200 body.
inline HandlerResult Named(const char* name) { return http::Response::Text(200, name); }

}  // namespace web::routing::testing
