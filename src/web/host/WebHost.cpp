#include "web/host/WebHost.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <stdexcept>

#include "platform/http/Authorization.h"
#include "platform/http/Cors.h"
#include "platform/http/StaticFiles.h"
#include "platform/logging/Logger.h"
#include "web/contract/Contract.h"
#include "web/host/BodyOwners.h"
#include "web/host/CallingOutOwners.h"
#include "web/host/RateLimits.h"
#include "web/host/SessionOriginCheck.h"
#include "web/host/WebHostedService.h"

namespace web::host {
namespace http = platform::http;
namespace contract = web::contract;

std::vector<http::ListenEndpoint> ExistingEndpoints(const std::vector<http::ListenEndpoint>& wanted,
                                                    const platform::logging::Logger& log) {
  if (wanted.size() < 2) return wanted;
  std::vector<http::ListenEndpoint> existing;
  for (const auto& endpoint : wanted) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(endpoint.address, ec);
    if (!ec) {
      // Port 0: whether the address exists does not depend on the port, and
      // the real port stays free for the listener.
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor probe(io);
      probe.open(address.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(), ec);
      if (!ec && address.is_v6()) probe.set_option(boost::asio::ip::v6_only(true), ec);
      if (!ec) probe.bind({address, 0}, ec);
    }
    const bool missing = ec == boost::asio::error::address_family_not_supported ||
                         ec == boost::system::errc::address_not_available ||
                         ec == boost::system::errc::protocol_not_supported;
    if (missing) {
      log.Warning("Not listening on {Address}: this host has no such address ({Reason})",
                  endpoint.address, ec.message());
      continue;
    }
    // Any other trouble (the port taken, say) is the listener's to report.
    existing.push_back(endpoint);
  }
  if (existing.empty()) {
    throw std::runtime_error("none of the listen addresses exists on this host");
  }
  return existing;
}

WebHost::WebHost(WebHostSettings settings) : settings_(std::move(settings)) {
  endpoints_ = ResolveListenEndpoints(settings_.options.ListenAddress, settings_.port);
  webRoot_ = ResolveWebRootPath(settings_.executableFolder);
  if (!settings_.rateLimiter) settings_.rateLimiter = MakeRateLimiter();
  const auto& auth = settings_.authentication;
  if (!auth.authentication || !auth.policies)
    throw std::invalid_argument("web host needs its authentication");

  if (settings_.options.HasCors())
    app_.Use(http::CorsMiddleware(settings_.options.ConfigureCors()));
  app_.Use(SessionOriginCheck(settings_.options.CorsOrigins));
  if (webRoot_) {
    platform::logging::Logger(std::string(kWebHostCategory))
        .Information("Serving static files from {WebRootPath}", webRoot_->string());
    app_.Use(http::StaticFilesMiddleware(std::make_shared<http::StaticFileProvider>(*webRoot_)));
  }
  app_.Use(RateLimiting(settings_.rateLimiter));
  app_.Use(http::AuthenticationMiddleware(auth.authentication));
  app_.Use(http::AuthorizationMiddleware(auth.policies, auth.authentication));
  app_.LimitBodiesInFlight(BodyOwnersPolicy());
  app_.LimitCallingOut(CallingOutOwnersPolicy());
  if (webRoot_) MapSpaFallback(app_.Routes(), *webRoot_);
  MapAllEndpoints(app_.Routes(), settings_.options, settings_.endpoints);
  // Routes that wait say so themselves; these wait for any route: a session
  // check that is due reads the database, and a static file is read whole.
  app_.WaitsWhen([authentication = auth.authentication, files = webRoot_.has_value()](
                     http::Request& request, const http::Endpoint* reached) {
    if (files && (reached == nullptr || reached->isFallback)) return true;
    return authentication->MayWait(request);
  });
  app_.Build();
}

WebHost::~WebHost() { Stop(); }

// The sign-on authority's keys are fetched (waiting at most
// kAuthorityStartWait) before the listener opens, so the first game tickets
// find them.
void WebHost::Start() {
  const platform::logging::Logger log{std::string(kWebHostCategory)};
  if (const auto& authority = settings_.authentication.authority) {
    authority->Prefetch();
    const auto& address = settings_.options.Sso.Authority;
    if (!authority->WaitForFetch(kAuthorityStartWait) && address && !address->empty()) {
      log.Warning(
          "The sign-on authority {Authority} gave no keys yet; game tickets are refused until it "
          "does",
          *address);
    }
  }
  http::HttpServerOptions options = settings_.server;
  options.endpoints = ExistingEndpoints(endpoints_, log);
  options.threads = settings_.threads;
  // Refused for a full queue: the service's error body; the server adds Retry-After.
  options.busyResponse = [] {
    return http::Response::Json(503,
                                contract::Write(contract::Error(contract::ErrorCodes::ServerBusy),
                                                contract::Settings::Context));
  };
  server_ = std::make_unique<http::HttpServer>(options, app_.AsHandler(), app_.AsPlanner());
  try {
    server_->Start();
  } catch (const std::runtime_error&) {
    // A host without IPv6 cannot open the dual-stack socket; every IPv4 address still serves.
    if (options.endpoints.size() != 1 || !options.endpoints.front().dualStack) throw;
    options.endpoints = {{"0.0.0.0", settings_.port, false}};
    server_ = std::make_unique<http::HttpServer>(options, app_.AsHandler(), app_.AsPlanner());
    server_->Start();
  }
}

void WebHost::Stop() {
  if (server_) server_->Stop();
}

std::uint16_t WebHost::Port() const { return server_ ? server_->Port() : 0; }

}  // namespace web::host
