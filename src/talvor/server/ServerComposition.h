#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/config/Configuration.h"
#include "platform/host/Clock.h"
#include "platform/host/Host.h"
#include "platform/host/HostedService.h"
#include "platform/http/HttpPoster.h"
#include "relay/Options.h"
#include "relay/RelayComposition.h"
#include "relay/masterserver/SelfHostedServerIdentity.h"
#include "relay/serverlist/RelayConnectedPlayerCount.h"
#include "relay/telemetry/SelfHostedTelemetryReporter.h"
#include "talvor/server/BeguilingChantSystem.h"
#include "talvor/server/DeferredTelemetryReporter.h"
#include "talvor/server/OrchestratorRegistrations.h"
#include "talvor/server/RelayServerPort.h"
#include "talvor/server/ServerTalvorMasterClientManager.h"
#include "talvor/server/TalvorModule.h"
#include "web/host/WebHostedService.h"
#include "web/host/WebOptions.h"

namespace talvor::server {

struct ServerCompositionSettings {
  // Holds data/, saves/, mods/ and wwwroot/.
  std::filesystem::path executableFolder;
  // Sets up the process's logging pipeline (console and admin-panel buffer).
  bool configureLogging = true;
  // In place of "Server:Port" for the UDP relay (0 picks a free port); tests only.
  std::optional<std::int32_t> portOverride;
  // The web host's start-up steps; none: every feature of the web API.
  std::optional<web::host::WebStartSteps> webSteps;
  // The time of every component; outlives the composition.
  platform::host::IClock* clock = &platform::host::SystemClock();
};

// The whole server's object graph, built in the constructor in a fixed order before anything
// starts: the relay with the game's registrations (component types, then the RPC relay with
// the game's slots 150-155, then replication's "Sync" group), the master-client rule, the
// game's "Talvor" group after "Sync", then the directory integrations. Nothing binds a socket
// until the host runs the hosted services.
class ServerComposition {
 public:
  static constexpr const char* kConnectionValidatorCategory =
      "Quorvin.Relay.Server.SelfHostedConnectionValidator";
  static constexpr const char* kServerListReporterCategory =
      "Quorvin.Relay.Server.ServerList.SelfHostedServerListReporter";
  static constexpr const char* kServerIdentityCategory =
      "Quorvin.Relay.Server.ServerList.SelfHostedServerIdentity";
  static constexpr const char* kTelemetryReporterCategory =
      "Quorvin.Relay.Server.Telemetry.SelfHostedTelemetryReporter";

  // Throws the configuration's errors (a missing or invalid "Server:Port", a "Web:Enabled"
  // that is not a boolean) before any socket or server identity exists.
  ServerComposition(platform::config::Configuration configuration,
                    ServerCompositionSettings settings);
  ~ServerComposition();
  ServerComposition(const ServerComposition&) = delete;
  ServerComposition& operator=(const ServerComposition&) = delete;

  // Adds the hosted services in their start order: tracing, the web database's migration
  // when "Web:Enabled", connection validator, server-list reporter, relay background
  // service, then the web host when "Web:Enabled". Returns them
  // in that order (the host owns them). Call once; the host must be destroyed before this
  // composition.
  std::vector<std::shared_ptr<platform::host::IHostedService>> AddHostedServices(
      platform::host::Host& host);

  const relay::RelayOptions& Options() const { return options_; }
  relay::RelayComposition& Relay() { return *relay_; }
  TalvorModule& Game() { return game_; }
  ServerTalvorMasterClientManager& MasterClients() { return *masterClients_; }
  TalvorSystemRegistration& Systems() { return *systems_; }
  const relay::masterserver::SelfHostedServerIdentity& Identity() const { return *identity_; }
  const web::host::WebOptions& Web() const { return webOptions_; }
  OrchestratorRegistrations& Orchestrator() { return *orchestrator_; }

 private:
  std::shared_ptr<web::host::WebHostedService> MakeWebHostedService();

  relay::RelayOptions options_;
  ServerCompositionSettings settings_;
  // The shared outgoing HTTP client of the master-server reporters.
  platform::http::CurlHttpPoster http_;
  DeferredTelemetryReporter telemetryForwarder_;
  TalvorModule game_;
  std::unique_ptr<relay::RelayComposition> relay_;
  std::unique_ptr<RelayServerPort> port_;
  std::unique_ptr<ServerTalvorMasterClientManager> masterClients_;
  relay::RelayEventToken joinedAreaToken_ = 0;
  relay::RelayEventToken leftAreaToken_ = 0;
  std::unique_ptr<TalvorSystemRegistration> systems_;
  std::unique_ptr<relay::masterserver::SelfHostedServerIdentity> identity_;
  std::unique_ptr<relay::telemetry::SelfHostedTelemetryReporter> telemetry_;
  std::unique_ptr<relay::serverlist::RelayConnectedPlayerCount> playerCount_;
  web::host::WebOptions webOptions_;
  std::unique_ptr<OrchestratorRegistrations> orchestrator_;
};

}  // namespace talvor::server
