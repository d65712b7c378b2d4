#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/Configuration.h"
#include "platform/http/Cors.h"
#include "platform/http/HttpServer.h"

namespace web::host {

// Section "Web:Sso".
struct SsoOptions {
  std::string ClientId = "admin-panel";
  // The single-sign-on authority's base address; a deployment setting with no default.
  std::optional<std::string> Authority;
  // PEM file of roots trusted for the authority instead of the system store
  // ("Web:Sso:CaBundlePath"); meant for tests and private authorities.
  std::optional<std::string> CaBundlePath;
};

// Section "Web".
struct WebOptions {
  bool Enabled = true;
  std::string ListenAddress = "*";
  std::string ConnectionString;
  std::vector<std::string> CorsOrigins;
  SsoOptions Sso;
  // The hosting environment's name (the key "Environment", not a "Web" key):
  // in "Development" the route binder raises its failures instead of logging them.
  std::string EnvironmentName = "Production";

  bool IsDevelopment() const { return EnvironmentName == "Development"; }

  bool HasCors() const { return !CorsOrigins.empty(); }
  // One entry "*": any origin without credentials; else exactly the listed
  // origins with credentials. Any method and header either way.
  platform::http::CorsPolicy ConfigureCors() const;
};

// "Data Source=" + <folder>/data/web.db + ";Foreign Keys=True".
std::string DefaultConnectionString(const std::filesystem::path& executableFolder);

// Binds "Web" with the defaults above. A "Web:Enabled" that is present, not
// empty and not a boolean raises platform::config::ConversionError.
WebOptions BindWebOptions(const platform::config::Configuration& configuration,
                          const std::filesystem::path& executableFolder);

// Where the web host listens for `listenAddress` (compared exactly):
// "*"/"0.0.0.0" every address (IPv4 and IPv6), "localhost"/"127.0.0.1" the
// loopback addresses (IPv4 and IPv6), else the IP literal it holds. Throws
// std::invalid_argument for anything else.
std::vector<platform::http::ListenEndpoint> ResolveListenEndpoints(const std::string& listenAddress,
                                                                   std::uint16_t port);

}  // namespace web::host
