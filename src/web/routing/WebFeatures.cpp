/*
 * Lets three features add to one set, then wraps their binders in an endpoints step that runs them
 * in that same order on fresh handlers.
 */
#include "web/routing/WebFeatures.h"

#include <memory>
#include <utility>

#include "web/routing/RouteTable.h"

namespace web::routing {

web::service::WebStartSteps MakeWebStartSteps(const WebFeatureOptions& options) {
  WebFeatureSet features;
  AddAccountFeatures(features, options);
  AddGameClientFeatures(features, options);
  AddAdminFeatures(features, options);
  // The closure can outlive the local set, so it shares ownership of the list.
  auto binders = std::make_shared<const decltype(features.binders)>(std::move(features.binders));
  features.steps.endpoints = WebApiEndpoints([binders](const web::service::WebContext& context) {
    WebHandlers handlers;
    for (const auto& bind : *binders) bind(handlers, context);
    return handlers;
  });
  return std::move(features.steps);
}

}  // namespace web::routing
