#pragma once

#include <memory>
#include <vector>

#include "platform/host/Clock.h"
#include "web/host/EndpointExtensions.h"
#include "web/host/WebHostedService.h"
#include "web/routing/Route.h"
#include "web/routing/RouteTable.h"
#include "web/service/WebApiServices.h"

namespace web {

// What the web API shares with the process that hosts it.
struct WebApiOptions {
  // Wall clock for sessions, stamps, bans and uptimes; tests step it.
  const platform::host::IClock* clock = &platform::host::SystemClock();
};

// The services every group's handlers use, built once per web host.
struct WebApiServiceSet {
  std::shared_ptr<const account::AccountServices> account;
  std::shared_ptr<const service::GameClientServices> gameClient;
  std::shared_ptr<const service::AdminServices> admin;
};

// One route group of the web API with its routes as its endpoints declare them.
struct WebApiGroup {
  host::GroupHead head;
  std::vector<web::routing::Route> routes;
};

// The web API: every route group in the order the host maps them, a new group
// one more row; a handler reads `services` only when it runs.
std::vector<WebApiGroup> DeclareWebApiRoutes(const WebApiServiceSet& services);

// The groups as the host maps them, every route on one pipeline.
std::vector<host::EndpointGroup> MapWebApiRoutes(std::vector<WebApiGroup> groups,
                                                 web::routing::RouteOptions options = {});

// The web API's start-up steps (setup, the session check, the mods cache),
// with the endpoints step building the services from the host's context and
// mapping every route with a per-request unit of work on the host's database.
// State shared between the steps and the handlers is owned by their closures.
host::WebStartSteps MakeWebStartSteps(const WebApiOptions& options = {});

}  // namespace web
