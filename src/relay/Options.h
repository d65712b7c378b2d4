#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/config/Configuration.h"

namespace relay {

// Used when "MasterServerUrl" is absent. The reserved ".invalid" domain never
// resolves, so nothing is posted anywhere until the operator names a master
// server.
inline constexpr std::string_view kDefaultMasterServerUrl = "https://master.quorvin.invalid/";

inline constexpr std::string_view kPortErrorMessage =
    "config.json \"Server:Port\" is missing or invalid";
inline constexpr std::int32_t kMinPort = 1;
inline constexpr std::int32_t kMaxPort = 65535;

// Top-level keys "MasterServerApiKey" and "MasterServerUrl".
struct AppSettings {
  std::string MasterServerApiKey;
  std::string MasterServerUrl{kDefaultMasterServerUrl};
};

// Section "Server".
struct ServerOptions {
  std::int32_t Port = 0;
  std::optional<std::string> Password;
};

// Section "ServerList".
struct ServerListOptions {
  bool Enabled = false;
  std::string Name;
  std::string Gamemode;
  std::int32_t MaxPlayers = 0;
  std::optional<std::string> PublicHost;
  std::optional<std::int32_t> PublicPort;
  std::optional<std::string> Description;
  std::optional<std::string> Country;
};

// Section "Telemetry".
struct SelfHostedTelemetryOptions {
  bool OptOut = false;
};

// Live entities outside any scope one player may have created: those outlive the player, so
// they are what bounds the memory one client can make the server hold. Generous: a game keeps
// a handful of such entities per player.
inline constexpr std::int32_t kDefaultMaxGlobalEntitiesPerPlayer = 10000;

// Section "Replication".
struct ReplicationOptions {
  std::int32_t MaxGlobalEntitiesPerPlayer = kDefaultMaxGlobalEntitiesPerPlayer;
};

// Binders. Conversion faults raise platform::config::ConversionError naming
// the key; BindServerOptions raises platform::config::ConfigurationError with
// kPortErrorMessage when "Server:Port" is absent or outside 1..65535.
AppSettings BindAppSettings(const platform::config::Configuration& configuration);
ServerOptions BindServerOptions(const platform::config::Configuration& configuration);
ServerListOptions BindServerListOptions(const platform::config::Configuration& configuration);
SelfHostedTelemetryOptions BindSelfHostedTelemetryOptions(
    const platform::config::Configuration& configuration);
// Raises platform::config::ConfigurationError for a negative budget.
ReplicationOptions BindReplicationOptions(const platform::config::Configuration& configuration);

// The option objects of the process, each bound on first request and
// never again (a later change of the configuration is not seen). Safe to call
// from any thread; a binder error propagates to the caller and the next
// request tries again.
class RelayOptions {
 public:
  explicit RelayOptions(platform::config::Configuration configuration);

  const AppSettings& App() const;
  const ServerOptions& Server() const;
  const ServerListOptions& ServerList() const;
  const SelfHostedTelemetryOptions& Telemetry() const;
  const ReplicationOptions& Replication() const;

 private:
  template <class T>
  struct Lazy {
    mutable std::mutex mutex;
    mutable std::unique_ptr<const T> value;
  };
  template <class T, class F>
  static const T& Resolve(const Lazy<T>& lazy, F bind);

  platform::config::Configuration configuration_;
  Lazy<AppSettings> app_;
  Lazy<ServerOptions> server_;
  Lazy<ServerListOptions> serverList_;
  Lazy<SelfHostedTelemetryOptions> telemetry_;
  Lazy<ReplicationOptions> replication_;
};

}  // namespace relay
