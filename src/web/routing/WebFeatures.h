#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "platform/host/Clock.h"
#include "web/routing/WebHandlers.h"
#include "web/service/WebHostedService.h"

namespace web::routing {

// What the web API's features share with the process that hosts them.
struct WebFeatureOptions {
  // Wall clock for sessions, stamps, bans and uptimes; tests step it.
  const platform::host::IClock* clock = &platform::host::SystemClock();
};

// The web API as its features assemble it: each feature adds the start-up
// steps it owns (setup, the session check, the mods cache) and a binder that
// fills its handlers once the host's context exists. State a feature shares
// between its steps and its handlers is owned by the closures it adds here.
struct WebFeatureSet {
  web::service::WebStartSteps steps;
  std::vector<std::function<void(WebHandlers&, const web::service::WebContext&)>> binders;
};

// Sign-in, first-run setup, session checks and user administration.
void AddAccountFeatures(WebFeatureSet& features, const WebFeatureOptions& options);
// The game client's API: connect ticket, save files, mod downloads.
void AddGameClientFeatures(WebFeatureSet& features, const WebFeatureOptions& options);
// Game-player administration, server status, settings and the live log.
void AddAdminFeatures(WebFeatureSet& features, const WebFeatureOptions& options);

// Every feature's steps, with the endpoints step mapping every route of the
// web API on the handlers the binders filled.
web::service::WebStartSteps MakeWebStartSteps(const WebFeatureOptions& options = {});

}  // namespace web::routing
