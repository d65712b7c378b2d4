/*
 * Assembles the request pipeline once, in the constructor, and opens no server until Start, which
 * hands the built app to a new HttpServer as its handler and planner. The constructor throws if
 * the authentication services are missing, before any step is added. Stop does nothing until a
 * server exists, and the destructor calls it too.
 */
#include "web/service/WebHost.h"

#include "platform/http/Authorization.h"
#include "platform/http/Cors.h"
#include "platform/http/StaticFiles.h"
#include "platform/logging/Logger.h"
#include "web/service/RateLimits.h"

namespace web::service {
namespace http = platform::http;

WebHost::WebHost(WebHostSettings settings) : settings_(std::move(settings)) {
  endpoints_ = ResolveListenEndpoints(settings_.options.ListenAddress, settings_.port);
  webRoot_ = ResolveWebRootPath(settings_.executableFolder);
  if (!settings_.rateLimiter) settings_.rateLimiter = MakeRateLimiter();
  const auto& auth = settings_.authentication;
  if (!auth.authentication || !auth.policies)
    throw std::invalid_argument("web host needs its authentication");

  if (settings_.options.HasCors())
    app_.Use(http::CorsMiddleware(settings_.options.ConfigureCors()));
  if (webRoot_) {
    platform::logging::Logger("Quorvin.Relay.Web.WebHostedService")
        .Information("Serving static files from {WebRootPath}", webRoot_->string());
    app_.Use(http::StaticFilesMiddleware(std::make_shared<http::StaticFileProvider>(*webRoot_)));
  }
  // The limiter is added ahead of authentication, and authorization after it, since a policy is
  // judged on the principal that authentication establishes.
  app_.Use(RateLimiting(settings_.rateLimiter));
  app_.Use(http::AuthenticationMiddleware(auth.authentication));
  app_.Use(http::AuthorizationMiddleware(auth.policies, auth.authentication));
  if (webRoot_) MapSpaFallback(app_.Routes(), *webRoot_);
  MapAllEndpoints(app_.Routes(), settings_.options, settings_.endpoints);
  app_.Build();
}

WebHost::~WebHost() { Stop(); }

void WebHost::Start() {
  http::HttpServerOptions options = settings_.server;
  options.endpoints = endpoints_;
  options.threads = settings_.threads;
  server_ = std::make_unique<http::HttpServer>(options, app_.AsHandler(), app_.AsPlanner());
  try {
    server_->Start();
  } catch (const std::runtime_error&) {
    // A host without IPv6 cannot open the dual-stack socket; every IPv4 address still serves.
    if (endpoints_.size() != 1 || !endpoints_.front().dualStack) throw;
    // Only a lone dual-stack endpoint is retried, on the same port. `endpoints_` keeps its
    // dual-stack entry, so a later Start tries that first again. A failure of this second attempt
    // reaches the caller.
    options.endpoints = {{"0.0.0.0", settings_.port, false}};
    server_ = std::make_unique<http::HttpServer>(options, app_.AsHandler(), app_.AsPlanner());
    server_->Start();
  }
}

void WebHost::Stop() {
  if (server_) server_->Stop();
}

// Zero until Start has created a server.
std::uint16_t WebHost::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace web::service
