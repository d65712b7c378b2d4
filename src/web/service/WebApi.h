#pragma once

#include <memory>
#include <vector>

#include "platform/host/Clock.h"
#include "web/routing/Route.h"
#include "web/routing/RouteTable.h"
#include "web/service/EndpointExtensions.h"
#include "web/service/WebApiServices.h"
#include "web/service/WebHostedService.h"

namespace web::service {

// What the web API shares with the process that hosts it.
struct WebApiOptions {
  // Wall clock for sessions, stamps, bans and uptimes; tests step it.
  const platform::host::IClock* clock = &platform::host::SystemClock();
};

// The services every group's handlers use, built once per web host.
struct WebApiServiceSet {
  std::shared_ptr<const AccountServices> account;
  std::shared_ptr<const GameClientServices> gameClient;
  std::shared_ptr<const AdminServices> admin;
};

// Every route of the web API by group, as the endpoints declare them.
struct WebApiRoutes {
  std::vector<web::routing::Route> setup;        // "/api/setup"
  std::vector<web::routing::Route> mods;         // "/api/mods"
  std::vector<web::routing::Route> save;         // "/api/save"
  std::vector<web::routing::Route> game;         // "/api/game"
  std::vector<web::routing::Route> auth;         // "/api/auth"
  std::vector<web::routing::Route> players;      // "/api/admin"
  std::vector<web::routing::Route> gamePlayers;  // "/api/admin"
  std::vector<web::routing::Route> terminal;     // "/api/admin"
  std::vector<web::routing::Route> settings;     // "/api/admin"
  std::vector<web::routing::Route> users;        // "/api/users"
};

// The routes on `services`; a handler reads its services only when it runs.
WebApiRoutes DeclareWebApiRoutes(const WebApiServiceSet& services);

// The mapping steps of every group, for MapAllEndpoints, on one pipeline.
EndpointGroupMappers MapWebApiRoutes(WebApiRoutes routes, web::routing::RouteOptions options = {});

// The web API's start-up steps (setup, the session check, the mods cache),
// with the endpoints step building the services from the host's context and
// mapping every route with a per-request unit of work on the host's database.
// State shared between the steps and the handlers is owned by their closures.
WebStartSteps MakeWebStartSteps(const WebApiOptions& options = {});

}  // namespace web::service
