#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/http/Application.h"
#include "platform/http/HttpServer.h"
#include "platform/http/RateLimiter.h"
#include "platform/logging/Logger.h"
#include "web/host/EndpointExtensions.h"
#include "web/host/WebAuthentication.h"
#include "web/host/WebOptions.h"

namespace web::host {

inline constexpr std::size_t kWebHostThreads = 4;
inline constexpr std::string_view kWebHostCategory = "Quorvin.Relay.Web.WebHostedService";

struct WebHostSettings {
  WebOptions options;
  std::uint16_t port = 0;  // the relay's port number (0: any, for tests)
  std::filesystem::path executableFolder;
  WebAuthentication authentication;
  std::shared_ptr<platform::http::FixedWindowRateLimiter>
      rateLimiter;  // MakeRateLimiter() when empty
  std::vector<EndpointGroup> endpoints;
  std::size_t threads = kWebHostThreads;
  // Limits and pools of the HTTP server; its endpoints and I/O threads come
  // from the fields above.
  platform::http::HttpServerOptions server;
};

// Of several listen addresses (the IPv4 and IPv6 loopback for "localhost"),
// those this host has, each missing one logged at Warning; throws
// std::runtime_error when none exists. A single address is returned as it is,
// for the listener to bind or fail.
std::vector<platform::http::ListenEndpoint> ExistingEndpoints(
    const std::vector<platform::http::ListenEndpoint>& wanted,
    const platform::logging::Logger& log);

// The web application: middleware in the order CORS (when origins are set),
// the session's origin check, static files from "wwwroot" (when it exists),
// rate limiter, authentication, authorization; all routes, and the admin panel's fallback when
// "wwwroot" exists.
class WebHost {
 public:
  // Builds the application; throws std::invalid_argument for a bad listen address.
  explicit WebHost(WebHostSettings settings);
  ~WebHost();

  // Binds the listener on the listen addresses this host has; throws
  // std::runtime_error when it cannot bind them or none exists.
  void Start();
  void Stop();

  std::uint16_t Port() const;
  const platform::http::Application& App() const { return app_; }
  const std::optional<std::filesystem::path>& WebRoot() const { return webRoot_; }

 private:
  WebHostSettings settings_;
  std::vector<platform::http::ListenEndpoint> endpoints_;
  std::optional<std::filesystem::path> webRoot_;
  platform::http::Application app_;
  std::unique_ptr<platform::http::HttpServer> server_;
};

}  // namespace web::host
