/*
 * Turns the "Web" configuration into WebOptions, and its text values into what the HTTP layer
 * takes: a CORS policy and listen endpoints. Binding starts from the defaults and overwrites those
 * whose key is present; the listen address is not checked until ResolveListenEndpoints.
 */
#include "web/host/WebOptions.h"

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "platform/config/Binder.h"
#include "platform/config/HostConfiguration.h"

namespace web::host {

platform::http::CorsPolicy WebOptions::ConfigureCors() const {
  platform::http::CorsPolicy policy;
  // "*" is a wildcard only as the sole entry; next to another origin it is passed on as a listed
  // origin like the rest.
  if (CorsOrigins.size() == 1 && CorsOrigins.front() == "*") {
    policy.anyOrigin = true;
    policy.allowCredentials = false;
  } else {
    policy.origins = CorsOrigins;
    policy.allowCredentials = true;
  }
  return policy;
}

std::string DefaultConnectionString(const std::filesystem::path& executableFolder) {
  return "Data Source=" + (executableFolder / "data" / "web.db").string() + ";Foreign Keys=True";
}

WebOptions BindWebOptions(const platform::config::Configuration& configuration,
                          const std::filesystem::path& executableFolder) {
  namespace config = platform::config;
  const auto web = configuration.GetSection("Web");
  WebOptions options;
  options.ConnectionString = DefaultConnectionString(executableFolder);
  // An empty value counts as unset and keeps the default, so GetBool never sees it.
  if (const auto enabled = web.Get("Enabled"); enabled && !enabled->empty()) {
    options.Enabled = config::GetBool(web, "Enabled", true);
  }
  if (const auto v = web.Get("ListenAddress")) options.ListenAddress = *v;
  if (const auto v = web.Get("ConnectionString")) options.ConnectionString = *v;
  for (auto& origin : config::GetStringList(web, "CorsOrigins")) {
    // Blank entries are dropped, so a list of nothing but blanks leaves HasCors false.
    if (!origin.empty()) options.CorsOrigins.push_back(std::move(origin));
  }
  const auto sso = web.GetSection("Sso");
  if (const auto v = sso.Get("ClientId")) options.Sso.ClientId = *v;
  options.Sso.Authority = sso.Get("Authority");
  options.Sso.CaBundlePath = sso.Get("CaBundlePath");
  if (const auto v = configuration.Get(platform::config::kEnvironmentKey); v && !v->empty())
    options.EnvironmentName = *v;
  return options;
}

std::vector<platform::http::ListenEndpoint> ResolveListenEndpoints(const std::string& listenAddress,
                                                                   std::uint16_t port) {
  // Must come before the parsing below, as "*" is no IP literal. One dual-stack endpoint covers
  // IPv4 and IPv6; a literal "::" instead falls through and gets dualStack false.
  if (listenAddress == "*" || listenAddress == "0.0.0.0") return {{"::", port, true}};
  if (listenAddress == "localhost" || listenAddress == "127.0.0.1")
    return {{"127.0.0.1", port, false}, {"::1", port, false}};
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(listenAddress, ec);
  if (ec)
    throw std::invalid_argument("Web:ListenAddress '" + listenAddress + "' is not an IP address");
  return {{address.to_string(), port, false}};
}

}  // namespace web::host
