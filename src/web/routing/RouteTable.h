#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/Router.h"
#include "web/db/UnitOfWork.h"
#include "web/routing/Route.h"

namespace web::routing {

inline constexpr std::string_view kRoutingCategory = "platform.http.Routing";
// Endpoint metadata key: the names of the route's endpoint filters, in order.
inline constexpr std::string_view kFiltersMetadata = "web.filters";
inline constexpr std::string_view kTransactionFilterName = "TransactionFilter";

struct RouteOptions {
  // One unit of work per request, opened on first use. Empty: a unit of work
  // that refuses every use (routes that need the database then answer 500).
  std::function<std::unique_ptr<web::db::IUnitOfWork>()> unitOfWork;
  // Binding failures raise instead of logging (the Development environment).
  bool throwOnBindingFailure = false;
};

// What every route of one table shares: the units of work, the binding
// reporter and the log of the relay calls that were not taken.
class RoutePipeline;

std::shared_ptr<const RoutePipeline> MakeRoutePipeline(RouteOptions options);

// Maps `routes` into `group` in their order, each on `pipeline`.
void MapRoutes(platform::http::RouteGroup& group, const std::vector<Route>& routes,
               const std::shared_ptr<const RoutePipeline>& pipeline);

// A group's routes as the step that maps them (an EndpointGroup's).
std::function<void(platform::http::RouteGroup&)> GroupMapping(
    std::vector<Route> routes, std::shared_ptr<const RoutePipeline> pipeline);

// One route as the table holds it. `access` is "anonymous", "fallback" (the
// host's fallback policy) or the policy name; `rateLimit` is "" for none.
struct RouteDumpEntry {
  std::string method;
  std::string pattern;
  std::string access;
  std::string rateLimit;
  std::vector<std::string> filters;
  friend bool operator==(const RouteDumpEntry&, const RouteDumpEntry&) = default;
};

// Every route of a built table in registration order, the catch-all fallback left out.
std::vector<RouteDumpEntry> DumpRouteTable(const platform::http::Router& router);
// One line per route: "GET /ping anonymous - -".
std::string FormatRouteTable(const std::vector<RouteDumpEntry>& routes);

}  // namespace web::routing
