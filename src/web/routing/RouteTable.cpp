#include "web/routing/RouteTable.h"

#include <stdexcept>

#include "platform/http/HttpLimits.h"
#include "platform/logging/Logger.h"
#include "web/db/ConnectionString.h"
#include "web/routing/RelayCall.h"
#include "web/routing/RouteValueBinding.h"
#include "web/service/AuthNames.h"
#include "web/service/RateLimits.h"

namespace web::routing {
namespace http = platform::http;
namespace contract = web::contract;

namespace {

class RefusingUnitOfWork final : public web::db::IUnitOfWork {
 public:
  SQLite::Database& Connection() override { Refuse(); }
  bool HasTransaction() const override { return false; }
  void BeginTransaction() override { Refuse(); }
  void Commit() override { Refuse(); }
  void Rollback() override { Refuse(); }

 private:
  [[noreturn]] static void Refuse() {
    throw std::logic_error("The web routes have no database configured");
  }
};

struct RouteShared {
  RouteShared(std::shared_ptr<const WebHandlers> h, RouteOptions o)
      : handlers(std::move(h)),
        options(std::move(o)),
        reporter(options.throwOnBindingFailure),
        log(std::string(kRoutingCategory)) {}

  std::unique_ptr<web::db::IUnitOfWork> NewUnitOfWork() const {
    if (options.unitOfWork) return options.unitOfWork();
    return std::make_unique<RefusingUnitOfWork>();
  }

  std::shared_ptr<const WebHandlers> handlers;
  RouteOptions options;
  BindingReporter reporter;
  platform::logging::Logger log;
};

using RouteBody = std::function<http::Response(RequestCall&, const WebHandlers&)>;

// Maps the routes of one group; each route's binding decisions (which names
// are route values) are taken here, once.
class GroupMapper {
 public:
  GroupMapper(http::RouteGroup& group, std::shared_ptr<const RouteShared> shared)
      : group_(group), shared_(std::move(shared)) {}

  http::EndpointBuilder Map(const char* method, std::string_view pattern, RouteBody body) {
    auto parameters = Parameters(pattern);
    return group_.Map(method, pattern,
                      [shared = shared_, parameters = std::move(parameters),
                       body = std::move(body)](http::Request& request) {
                        auto unitOfWork = shared->NewUnitOfWork();
                        RequestCall call(request, *unitOfWork, shared->reporter, parameters);
                        try {
                          return body(call, *shared->handlers);
                        } catch (const BadRequestError& e) {
                          return http::Response::Status(e.Status());
                        } catch (const RelayThreadUnavailable& e) {
                          shared->log.Warning(
                              "The relay thread did not take {Method} {Path}: {Reason}; answering "
                              "503",
                              request.method, request.path, std::string(e.what()));
                          return http::Response::Status(503);
                        }
                      });
  }

  // Answers before the route's body is read, with a unit of work of its own.
  using BodyCheck = std::function<std::optional<http::Response>(
      http::Request&, web::db::IUnitOfWork&, const WebHandlers&)>;
  http::BodyCheck BeforeBody(BodyCheck check) const {
    return [shared = shared_, check = std::move(check)](http::Request& request) {
      auto unitOfWork = shared->NewUnitOfWork();
      return check(request, *unitOfWork, *shared->handlers);
    };
  }

  // A route whose handler takes a record of route and query values: the
  // record is bound before `body` runs.
  template <class Record, class Body>
  http::EndpointBuilder MapBound(const char* method, std::string_view pattern, Body body) {
    auto binder = std::make_shared<const RouteValueBinder<Record>>(Parameters(pattern));
    return Map(
        method, pattern,
        [binder = std::move(binder), body = std::move(body)](RequestCall& c, const WebHandlers& h) {
          const Record values = binder->Bind(c);
          return body(c, h, values);
        });
  }

 private:
  std::vector<std::string> Parameters(std::string_view pattern) const {
    return http::RoutePattern::Parse(http::RoutePattern::Combine(group_.Prefix(), pattern))
        .ParameterNames();
  }

  http::RouteGroup& group_;
  std::shared_ptr<const RouteShared> shared_;
};

http::Convention TransactionFilter() {
  return [](http::Endpoint& e) {
    e.metadata[std::string(kFiltersMetadata)] =
        std::vector<std::string>{std::string(kTransactionFilterName)};
  };
}

http::BodyDescription Body(std::string typeName, bool optional) {
  http::BodyDescription body;
  body.typeName = std::move(typeName);
  body.optional = optional;
  return body;
}

std::string S(std::string_view text) { return std::string(text); }

constexpr bool kFiltered = true;
constexpr bool kUnfiltered = false;

void MapSetup(GroupMapper m) {
  m.Map("GET", "/status", [](RequestCall& c, const WebHandlers& h) {
     return c.Run(kUnfiltered, [&] { return h.setupStatus(c.Request(), c.UnitOfWork()); });
   }).MayWait();
  m.Map("POST", "/verify-pin",
        [](RequestCall& c, const WebHandlers& h) {
          std::optional<contract::VerifyPinRequest> request;
          if (!c.Body("request", "VerifyPinRequest", false, request)) return c.BodyFailure();
          return c.Run(kUnfiltered,
                       [&] { return h.verifyPin(c.Request(), c.UnitOfWork(), *request); });
        })
      .RequireRateLimiting(S(web::service::kVerifyPinPolicy))
      .Accepts(Body("VerifyPinRequest", false))
      .RefusesBeforeBody(
          m.BeforeBody([](http::Request& r, web::db::IUnitOfWork& uow, const WebHandlers& h) {
            return h.verifyPinRefusal(r, uow);
          }))
      .MayWait();
}

void MapMods(GroupMapper m) {
  m.Map("GET", "/", [](RequestCall& c, const WebHandlers& h) {
    return c.Run(kUnfiltered, [&] { return h.getMods(c.Request()); });
  });
  m.MapBound<contract::ModRoute>(
      "GET", "/{modId}", [](RequestCall& c, const WebHandlers& h, const contract::ModRoute& route) {
        return c.Run(kUnfiltered, [&] { return h.downloadMod(c.Request(), route); });
      });
}

void MapSave(GroupMapper m) {
  using contract::SaveRoute;
  m.MapBound<SaveRoute>("GET", "/{type}",
                        [](RequestCall& c, const WebHandlers& h, const SaveRoute& route) {
                          return c.Run(kUnfiltered, [&] { return h.getSave(c.Request(), route); });
                        })
      .MayWait();
  m.MapBound<SaveRoute>("PUT", "/{type}",
                        [](RequestCall& c, const WebHandlers& h, const SaveRoute& route) {
                          return c.Run(kUnfiltered, [&] { return h.putSave(c.Request(), route); });
                        })
      .StreamsBody(platform::http::kMaxRequestBodyBytes)
      .MayWait();
}

void MapGame(GroupMapper m) {
  m.Map("POST", "/connect",
        [](RequestCall& c, const WebHandlers& h) {
          return c.Run(kUnfiltered, [&] { return h.connect(c.Request(), c.UnitOfWork()); });
        })
      .RequireRateLimiting(S(web::service::kGameConnectPolicy))
      .MayWait();
}

void MapAuth(GroupMapper m) {
  m.Map("GET", "/login",
        [](RequestCall& c, const WebHandlers& h) {
          return c.Run(kUnfiltered, [&] { return h.login(c.Request()); });
        })
      .AllowAnonymous()
      .MayWait();
  m.Map("GET", "/callback",
        [](RequestCall& c, const WebHandlers& h) {
          return c.Run(kFiltered, [&] { return h.callback(c.Request(), c.UnitOfWork()); });
        })
      .AllowAnonymous()
      .MayWait()
      .Add(TransactionFilter());
  m.Map("POST", "/logout", [](RequestCall& c, const WebHandlers& h) {
     return c.Run(kUnfiltered, [&] { return h.logout(c.Request()); });
   }).AllowAnonymous();
  m.Map("GET", "/me", [](RequestCall& c, const WebHandlers& h) {
     return c.Run(kUnfiltered, [&] { return h.me(c.Request(), c.UnitOfWork()); });
   }).MayWait();
}

void MapPlayers(GroupMapper m) {
  m.Map("GET", "/players/online", [](RequestCall& c, const WebHandlers& h) {
     return c.Run(kUnfiltered, [&] { return h.playersOnline(c.Request()); });
   }).MayWait();
  m.Map("GET", "/status", [](RequestCall& c, const WebHandlers& h) {
    return c.Run(kUnfiltered, [&] { return h.status(c.Request()); });
  });
}

using contract::UserGuidRoute;

// A user GUID route with its filter choice: the route record, then the body
// when the route takes one ("request", named `typeText` in binding events),
// handed to the handler with the request's unit of work.
template <class BodyT, bool kOptionalBody, class Handler>
auto GuidRoute(bool filtered, const char* typeText, Handler WebHandlers::*handler) {
  return [filtered, typeText, handler](RequestCall& c, const WebHandlers& h,
                                       const UserGuidRoute& route) {
    const auto& call = h.*handler;
    if constexpr (std::is_void_v<BodyT>) {
      return c.Run(filtered, [&] { return call(c.Request(), c.UnitOfWork(), route); });
    } else {
      std::optional<BodyT> request;
      if (!c.Body("request", typeText, kOptionalBody, request)) return c.BodyFailure();
      if constexpr (kOptionalBody) {
        return c.Run(filtered, [&] { return call(c.Request(), c.UnitOfWork(), route, request); });
      } else {
        return c.Run(filtered, [&] { return call(c.Request(), c.UnitOfWork(), route, *request); });
      }
    }
  };
}

// A user GUID route with a JSON body that needs `policy`, in a transaction.
template <class BodyT, bool kOptionalBody, class Handler>
void MapGuidBodyAction(GroupMapper& m, const char* method, std::string_view pattern,
                       const char* typeName, const char* typeText, Handler WebHandlers::*handler,
                       const std::string& policy) {
  m.MapBound<UserGuidRoute>(method, pattern,
                            GuidRoute<BodyT, kOptionalBody>(kFiltered, typeText, handler))
      .RequireAuthorization(policy)
      .Add(TransactionFilter())
      .Accepts(Body(typeName, kOptionalBody))
      .MayWait();
}

// A bodiless user GUID route that needs `policy`; a filtered one runs in a
// transaction.
template <class Handler>
void MapGuidAction(GroupMapper& m, const char* method, std::string_view pattern, bool filtered,
                   Handler WebHandlers::*handler, const std::string& policy) {
  auto route =
      m.MapBound<UserGuidRoute>(method, pattern, GuidRoute<void, false>(filtered, "", handler));
  route.RequireAuthorization(policy);
  if (filtered) route.Add(TransactionFilter());
  route.MayWait();
}

void MapGamePlayers(GroupMapper m) {
  const std::string policy = S(web::service::Permission::PlayersManage);
  using contract::GamePlayersQuery;
  m.MapBound<GamePlayersQuery>(
       "GET", "/game-players",
       [](RequestCall& c, const WebHandlers& h, const GamePlayersQuery& query) {
         return c.Run(kUnfiltered,
                      [&] { return h.gamePlayers(c.Request(), c.UnitOfWork(), query); });
       })
      .RequireAuthorization(policy)
      .MayWait();
  MapGuidBodyAction<contract::BanPlayerRequest, true>(
      m, "POST", "/game-players/{userGuid:guid}/ban", "BanPlayerRequest", "BanPlayerRequest?",
      &WebHandlers::ban, policy);
  MapGuidAction(m, "DELETE", "/game-players/{userGuid:guid}/ban", kFiltered, &WebHandlers::unban,
                policy);
  MapGuidAction(m, "POST", "/game-players/{userGuid:guid}/kick", kUnfiltered, &WebHandlers::kick,
                policy);
  MapGuidBodyAction<contract::WhitelistPlayerRequest, true>(
      m, "POST", "/game-players/{userGuid:guid}/whitelist", "WhitelistPlayerRequest",
      "WhitelistPlayerRequest?", &WebHandlers::whitelist, policy);
  MapGuidAction(m, "DELETE", "/game-players/{userGuid:guid}/whitelist", kFiltered,
                &WebHandlers::unwhitelist, policy);
}

void MapTerminal(GroupMapper m) {
  const std::string policy = S(web::service::Permission::TerminalAccess);
  m.Map("GET", "/logs/stream", [](RequestCall& c, const WebHandlers& h) {
     return c.Run(kUnfiltered, [&] { return h.streamLogs(c.Request()); });
   }).RequireAuthorization(policy);
  m.Map("DELETE", "/logs", [](RequestCall& c, const WebHandlers& h) {
     return c.Run(kUnfiltered, [&] { return h.clearLogs(c.Request()); });
   }).RequireAuthorization(policy);
}

void MapSettings(GroupMapper m) {
  const std::string policy = S(web::service::Permission::SettingsManage);
  m.Map("GET", "/settings",
        [](RequestCall& c, const WebHandlers& h) {
          return c.Run(kUnfiltered, [&] { return h.getSettings(c.Request(), c.UnitOfWork()); });
        })
      .RequireAuthorization(policy)
      .MayWait();
  m.Map("PUT", "/settings",
        [](RequestCall& c, const WebHandlers& h) {
          std::optional<contract::UpdateSettingRequest> request;
          if (!c.Body("request", "UpdateSettingRequest", false, request)) return c.BodyFailure();
          return c.Run(kUnfiltered,
                       [&] { return h.updateSetting(c.Request(), c.UnitOfWork(), *request); });
        })
      .RequireAuthorization(policy)
      .Accepts(Body("UpdateSettingRequest", false))
      .MayWait();
}

void MapUsers(GroupMapper m) {
  const std::string policy = S(web::service::Permission::UsersManage);
  m.Map("GET", "/",
        [](RequestCall& c, const WebHandlers& h) {
          return c.Run(kUnfiltered, [&] { return h.getUsers(c.Request(), c.UnitOfWork()); });
        })
      .RequireAuthorization(policy)
      .MayWait();
  MapGuidAction(m, "GET", "/{userGuid:guid}", kUnfiltered, &WebHandlers::getUser, policy);
  MapGuidAction(m, "DELETE", "/{userGuid:guid}", kUnfiltered, &WebHandlers::deleteUser, policy);
  MapGuidBodyAction<contract::UpdatePermissionsRequest, false>(
      m, "PUT", "/{userGuid:guid}/permissions", "UpdatePermissionsRequest",
      "UpdatePermissionsRequest", &WebHandlers::updatePermissions, policy);
  MapGuidBodyAction<contract::UpdateSuperuserRequest, false>(
      m, "PUT", "/{userGuid:guid}/superuser", "UpdateSuperuserRequest", "UpdateSuperuserRequest",
      &WebHandlers::updateSuperuser, policy);
  MapGuidAction(m, "POST", "/{userGuid:guid}/admin", kFiltered, &WebHandlers::grantAdmin, policy);
  MapGuidAction(m, "DELETE", "/{userGuid:guid}/admin", kFiltered, &WebHandlers::revokeAdmin,
                policy);
}

}  // namespace

web::service::EndpointGroupMappers MakeEndpointGroupMappers(
    std::shared_ptr<const WebHandlers> handlers, RouteOptions options) {
  if (!handlers) throw std::invalid_argument("handlers");
  auto shared = std::make_shared<const RouteShared>(std::move(handlers), std::move(options));
  const auto step = [shared](void (*map)(GroupMapper)) {
    return [shared, map](http::RouteGroup& group) { map(GroupMapper(group, shared)); };
  };
  web::service::EndpointGroupMappers mappers;
  mappers.setup = step(MapSetup);
  mappers.mods = step(MapMods);
  mappers.save = step(MapSave);
  mappers.game = step(MapGame);
  mappers.auth = step(MapAuth);
  mappers.players = step(MapPlayers);
  mappers.gamePlayers = step(MapGamePlayers);
  mappers.terminal = step(MapTerminal);
  mappers.settings = step(MapSettings);
  mappers.users = step(MapUsers);
  return mappers;
}

std::function<web::service::EndpointGroupMappers(const web::service::WebContext&)> WebApiEndpoints(
    std::function<WebHandlers(const web::service::WebContext&)> makeHandlers) {
  return [makeHandlers = std::move(makeHandlers)](const web::service::WebContext& context) {
    auto handlers =
        std::make_shared<const WebHandlers>(makeHandlers ? makeHandlers(context) : WebHandlers{});
    RouteOptions options;
    const auto settings = web::db::ParseConnectionString(context.options.ConnectionString);
    // Held by the routes, so the writer and the pooled readers stay open
    // between requests; every other unit of work on the file shares them.
    auto database = web::db::SharedDatabase::For(settings);
    options.unitOfWork = [settings, database]() -> std::unique_ptr<web::db::IUnitOfWork> {
      if (database) return std::make_unique<web::db::UnitOfWork>(database);
      return std::make_unique<web::db::UnitOfWork>(settings);
    };
    options.throwOnBindingFailure = context.options.IsDevelopment();
    return MakeEndpointGroupMappers(std::move(handlers), std::move(options));
  };
}

std::vector<RouteDumpEntry> DumpRouteTable(const http::Router& router) {
  std::vector<RouteDumpEntry> out;
  for (const http::Endpoint* e : router.Endpoints()) {
    if (e->isFallback) continue;
    RouteDumpEntry entry;
    entry.method = e->methods.empty() ? "*" : e->methods.front();
    entry.pattern = e->pattern.Text();
    entry.access = e->allowAnonymous        ? "anonymous"
                   : e->authorizationPolicy ? *e->authorizationPolicy
                                            : "fallback";
    entry.rateLimit = e->rateLimitPolicy.value_or("");
    if (const auto it = e->metadata.find(kFiltersMetadata); it != e->metadata.end()) {
      entry.filters = std::any_cast<std::vector<std::string>>(it->second);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string FormatRouteTable(const std::vector<RouteDumpEntry>& routes) {
  std::string out;
  for (const auto& r : routes) {
    std::string filters;
    for (const auto& f : r.filters) filters += (filters.empty() ? "" : ",") + f;
    out += r.method + " " + r.pattern + " " + r.access + " " +
           (r.rateLimit.empty() ? "-" : r.rateLimit) + " " + (filters.empty() ? "-" : filters) +
           "\n";
  }
  return out;
}

}  // namespace web::routing
