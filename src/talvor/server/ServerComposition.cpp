#include "talvor/server/ServerComposition.h"

#include "relay/logging/TracingHostedService.h"
#include "relay/server/SelfHostedConnectionValidator.h"
#include "relay/serverlist/SelfHostedServerListReporter.h"
#include "talvor/server/WebRelayAccess.h"
#include "web/WebComposition.h"
#include "web/host/WebDatabaseMigration.h"

namespace talvor::server {

namespace {

// The web host shares the relay's objects without owning them: they belong to the
// composition, which outlives the host and with it the web host.
template <class T>
std::shared_ptr<T> Borrowed(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &object);
}

relay::RelayCompositionSettings RelaySettings(const ServerCompositionSettings& settings,
                                              platform::ecs::SchemaBuilder& schemaBuilder) {
  relay::RelayCompositionSettings relay;
  relay.ConfigureLogging = settings.configureLogging;
  relay.PortOverride = settings.portOverride;
  relay.ExternalSchemaBuilder = &schemaBuilder;
  relay.Clock = settings.clock;
  return relay;
}

}  // namespace

ServerComposition::ServerComposition(platform::config::Configuration configuration,
                                     ServerCompositionSettings settings)
    : options_(configuration),
      settings_(std::move(settings)),
      game_(platform::logging::Logger(relay::RelayComposition::kRelayLoggerCategory)) {
  // Component types, the relay server (its construction reads "Server:Port"), the world
  // with the game's archetypes, the server state, the game's RPC slots, then replication.
  relay_ = std::make_unique<relay::RelayComposition>(
      options_, game_.Registrations(), telemetryForwarder_,
      RelaySettings(settings_, game_.SchemaBuilder()));
  const platform::logging::Logger& relayLogger = relay_->RelayLogger();

  // The game's view of the relay exists only now that the server state does.
  port_ = std::make_unique<RelayServerPort>(relay_->State(), relay_->World().Wrapped());
  game_.ServerRpc().BindPort(*port_);

  // After the replication systems' own subscribers, so a joiner's area snapshot is queued
  // before the area gets its master client.
  masterClients_ = std::make_unique<ServerTalvorMasterClientManager>(*port_, relayLogger);
  joinedAreaToken_ = relay_->State().OnPlayerJoinedArea.Add(
      [manager = masterClients_.get()](multiplayer::PlayerId player, multiplayer::AreaId area) {
        manager->OnPlayerJoinedAreaHandler(player, area);
      });
  leftAreaToken_ = relay_->State().OnPlayerLeftArea.Add(
      [manager = masterClients_.get()](multiplayer::PlayerId player, multiplayer::AreaId area) {
        manager->OnPlayerLeftAreaHandler(player, area);
      });

  // After "Sync": every ECS run replicates before the chant system runs.
  systems_ = std::make_unique<TalvorSystemRegistration>(relay_->World().RootSystemGroup(), *port_,
                                                        relayLogger);

  // Every option is checked before anything is left on disk: a refused "Web" section must
  // not leave a new server identity behind.
  webOptions_ = web::host::BindWebOptions(configuration, settings_.executableFolder);

  // The directory integrations, once the relay's options were accepted.
  identity_ = std::make_unique<relay::masterserver::SelfHostedServerIdentity>(
      platform::logging::Logger(kServerIdentityCategory), settings_.executableFolder);
  telemetry_ = std::make_unique<relay::telemetry::SelfHostedTelemetryReporter>(
      relay::telemetry::SelfHostedTelemetryReporter::Dependencies{
          .identity = *identity_,
          .game = game_.GameIdentity(),
          .options = options_.Telemetry(),
          .http = http_,
          .app = options_.App(),
          .logger = platform::logging::Logger(kTelemetryReporterCategory),
          .clock = *settings_.clock,
      });
  telemetryForwarder_.SetTarget(telemetry_.get());
  playerCount_ = std::make_unique<relay::serverlist::RelayConnectedPlayerCount>(
      relay_->Relay().GetNetworkScheduler(), relay_->Peers());

  orchestrator_ = std::make_unique<OrchestratorRegistrations>(
      relay_->Relay(), relay_->State(), relay_->EcsLoop(), relayLogger, *settings_.clock);
}

ServerComposition::~ServerComposition() {
  // The relay goes first, so no connect or disconnect reaches the telemetry reporter or the
  // game's handlers while they go away.
  if (relay_) {
    relay_->State().OnPlayerJoinedArea.Remove(joinedAreaToken_);
    relay_->State().OnPlayerLeftArea.Remove(leftAreaToken_);
  }
  orchestrator_.reset();
  relay_.reset();
  telemetryForwarder_.SetTarget(nullptr);
  if (telemetry_)
    telemetry_->Shutdown(relay::telemetry::SelfHostedTelemetryReporter::kShutdownDrain);
}

std::vector<std::shared_ptr<platform::host::IHostedService>> ServerComposition::AddHostedServices(
    platform::host::Host& host) {
  orchestrator_->BindLifetime(host.Lifetime());
  std::vector<std::shared_ptr<platform::host::IHostedService>> added;
  // First, so every later service runs with tracing in place; it only holds the
  // tracing resource and does nothing at start or stop.
  auto tracing = std::make_shared<relay::TracingHostedService>();
  host.AddHostedService(tracing);
  added.push_back(tracing);
  // The database is brought up to date before the relay starts, so that a database this
  // server cannot serve is refused before anything says it runs.
  std::shared_ptr<web::host::WebHostedService> web;
  if (webOptions_.Enabled) {
    web = MakeWebHostedService();
    auto migration = std::make_shared<web::host::WebDatabaseMigration>(web);
    host.AddHostedService(migration);
    added.push_back(migration);
  }
  relay_->AddHostedServices(
      host,
      [this, &added](relay::RelayComposition& relay) {
        auto validator = std::make_shared<relay::SelfHostedConnectionValidator>(
            relay.Relay(), relay.Tickets(), relay.Peers(), options_.ServerList(),
            platform::logging::Logger(kConnectionValidatorCategory));
        added.push_back(validator);
        return validator;
      },
      [this, &added](relay::RelayComposition& relay) {
        auto reporter = std::make_shared<relay::serverlist::SelfHostedServerListReporter>(
            relay::serverlist::SelfHostedServerListReporter::Dependencies{
                .relay = relay.Relay(),
                .players = *playerCount_,
                .http = http_,
                .app = options_.App(),
                .serverList = options_.ServerList(),
                .server = options_.Server(),
                .identity = *identity_,
                .game = game_.GameIdentity(),
                .logger = platform::logging::Logger(kServerListReporterCategory),
                .clock = *settings_.clock,
            });
        added.push_back(reporter);
        return reporter;
      });
  added.push_back(Borrowed<platform::host::IHostedService>(*relay_->BackgroundService()));
  if (web) {
    host.AddHostedService(web);
    added.push_back(web);
  }
  return added;
}

std::shared_ptr<web::host::WebHostedService> ServerComposition::MakeWebHostedService() {
  relay::ServerOptions server = options_.Server();
  web::host::RelayServices shared{
      .relayAccess =
          std::make_shared<WebRelayAccess>(Borrowed(relay_->Relay()), Borrowed(relay_->Tickets())),
      .logBuffer = relay_->LogBuffer(),
      .ticketStore = Borrowed(relay_->Tickets()),
      .serverListOptions = options_.ServerList(),
      .serverOptions = server,
  };
  web::WebApiOptions features;
  features.clock = settings_.clock;
  return std::make_shared<web::host::WebHostedService>(
      webOptions_, std::move(shared), settings_.executableFolder,
      settings_.webSteps ? *settings_.webSteps : web::MakeWebStartSteps(features),
      *settings_.clock);
}

}  // namespace talvor::server
