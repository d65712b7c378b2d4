/*
 * Turns configuration keys into typed option structs, one binder per struct, with range checks on
 * the port and the entity budget. RelayOptions holds one configuration and runs a binder when its
 * accessor is first called; later calls return the stored object. Because binding is delayed, a
 * bad value surfaces at the first accessor call that needs it, not when RelayOptions is built.
 */
#include "relay/Options.h"

#include "platform/config/Binder.h"

namespace relay {

using platform::config::Configuration;
namespace cfg = platform::config;

AppSettings BindAppSettings(const Configuration& configuration) {
  AppSettings options;
  options.MasterServerApiKey = cfg::GetString(configuration, "MasterServerApiKey");
  options.MasterServerUrl =
      cfg::GetString(configuration, "MasterServerUrl", std::string(kDefaultMasterServerUrl));
  return options;
}

ServerOptions BindServerOptions(const Configuration& configuration) {
  const Configuration section = configuration.GetSection("Server");
  ServerOptions options;
  // Typed as a 32-bit integer first, so letters give the conversion error
  // naming the key; a number outside the port range gives the same refusal
  // as a missing key.
  options.Port = cfg::Get<std::int32_t>(configuration, "Server:Port", 0);
  options.Password = cfg::GetOptionalString(section, "Password");
  // An absent key arrives as the fallback 0, which is below kMinPort, so it fails here just like
  // -1 or 65536; 1 and 65535 pass.
  if (options.Port < kMinPort || options.Port > kMaxPort) {
    throw cfg::ConfigurationError(std::string(kPortErrorMessage));
  }
  return options;
}

ServerListOptions BindServerListOptions(const Configuration& configuration) {
  ServerListOptions options;
  options.Enabled = cfg::GetBool(configuration, "ServerList:Enabled");
  options.Name = cfg::GetString(configuration, "ServerList:Name");
  options.Gamemode = cfg::GetString(configuration, "ServerList:Gamemode");
  options.MaxPlayers = cfg::Get<std::int32_t>(configuration, "ServerList:MaxPlayers", 0);
  options.PublicHost = cfg::GetOptionalString(configuration, "ServerList:PublicHost");
  options.PublicPort = cfg::GetOptional<std::int32_t>(configuration, "ServerList:PublicPort");
  options.Description = cfg::GetOptionalString(configuration, "ServerList:Description");
  options.Country = cfg::GetOptionalString(configuration, "ServerList:Country");
  return options;
}

SelfHostedTelemetryOptions BindSelfHostedTelemetryOptions(const Configuration& configuration) {
  SelfHostedTelemetryOptions options;
  options.OptOut = cfg::GetBool(configuration, "Telemetry:OptOut");
  return options;
}

ReplicationOptions BindReplicationOptions(const Configuration& configuration) {
  ReplicationOptions options;
  options.MaxGlobalEntitiesPerPlayer = cfg::Get<std::int32_t>(
      configuration, "Replication:MaxGlobalEntitiesPerPlayer", kDefaultMaxGlobalEntitiesPerPlayer);
  // Zero is accepted and kept as the limit; -1 is refused.
  if (options.MaxGlobalEntitiesPerPlayer < 0) {
    throw cfg::ConfigurationError("Replication:MaxGlobalEntitiesPerPlayer cannot be negative");
  }
  return options;
}

RelayOptions::RelayOptions(Configuration configuration)
    : configuration_(std::move(configuration)) {}

// Runs bind under the lock of this one option object, so simultaneous first callers wait and share
// one result, while other option objects can bind meanwhile. A throw from bind leaves value null,
// which is what makes the retry work. The returned reference stays valid as long as the
// RelayOptions does, because a stored value is never replaced.
template <class T, class F>
const T& RelayOptions::Resolve(const Lazy<T>& lazy, F bind) {
  std::lock_guard lock(lazy.mutex);
  if (!lazy.value) lazy.value = std::make_unique<const T>(bind());
  return *lazy.value;
}

const AppSettings& RelayOptions::App() const {
  return Resolve(app_, [&] { return BindAppSettings(configuration_); });
}
const ServerOptions& RelayOptions::Server() const {
  return Resolve(server_, [&] { return BindServerOptions(configuration_); });
}
const ServerListOptions& RelayOptions::ServerList() const {
  return Resolve(serverList_, [&] { return BindServerListOptions(configuration_); });
}
const SelfHostedTelemetryOptions& RelayOptions::Telemetry() const {
  return Resolve(telemetry_, [&] { return BindSelfHostedTelemetryOptions(configuration_); });
}

const ReplicationOptions& RelayOptions::Replication() const {
  return Resolve(replication_, [&] { return BindReplicationOptions(configuration_); });
}

}  // namespace relay
