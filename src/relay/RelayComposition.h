#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "multiplayer/AOTComponentRegistry.h"
#include "multiplayer/DefaultArchetypes.h"
#include "multiplayer/DefaultRelaySerializerRegistration.h"
#include "multiplayer/JobRegistry.h"
#include "multiplayer/NetworkedComponentRegistry.h"
#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/PlayerIdProvider.h"
#include "multiplayer/RelaySerializer.h"
#include "multiplayer/ScopeComponentRegistries.h"
#include "multiplayer/Store.h"
#include "platform/ecs/EntityStore.h"
#include "platform/ecs/Schema.h"
#include "platform/host/Clock.h"
#include "platform/host/Host.h"
#include "platform/host/WorkerPool.h"
#include "platform/logging/Logger.h"
#include "relay/Options.h"
#include "relay/logging/AdminPanelLogBuffer.h"
#include "relay/replication/ServerEcsUpdateLoop.h"
#include "relay/replication/ServerNetworkedStateSynchronizer.h"
#include "relay/replication/ServerState.h"
#include "relay/replication/StoreWorldView.h"
#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/ITelemetryReporter.h"
#include "relay/server/PeerManager.h"
#include "relay/server/RelayServer.h"
#include "relay/server/RelayServerBackgroundService.h"
#include "relay/server/RpcRelayServer.h"

namespace relay {

// What the game module plugs into the relay. Each list is used after the relay's own
// built-in registration of the same kind, so every number peers share (archetypes,
// components) comes out the same on every peer built from the same lists.
struct GameRegistrations {
  std::vector<multiplayer::IAOTComponentRegistration*> AotComponents;
  std::vector<multiplayer::IAreaComponentRegistration*> AreaComponents;
  std::vector<multiplayer::IPlayerComponentRegistration*> PlayerComponents;
  std::vector<multiplayer::IArchetypeRegistration*> Archetypes;
  std::vector<multiplayer::INetworkedComponentRegistration*> NetworkedComponents;
  std::vector<IServerRpcRegistration*> ServerRpcs;
};

struct RelayCompositionSettings {
  // Sets up the process's logging pipeline (console and admin-panel buffer) first.
  bool ConfigureLogging = true;
  // Port 0 in ServerOptions is refused by the binder; tests may pick a free port here.
  std::optional<std::int32_t> PortOverride;
  // Threads of the pool that runs the telemetry posts.
  std::size_t WorkerThreads = 2;
  // The time of the relay's timing; outlives the composition.
  const platform::host::IClock* Clock = &platform::host::SystemClock();
  // The type-schema builder the component types are declared to. A game registration that
  // declares its own indexes holds it before the composition exists, so it is passed in;
  // none: the composition's own.
  platform::ecs::SchemaBuilder* ExternalSchemaBuilder = nullptr;
};

// The relay's object graph, built explicitly in a fixed order: that order decides the
// numbers peers share (archetypes, components) and the order in which handlers of one event
// run (ServerState before the replication systems, those before anything the game adds
// later). Members are declared in construction order, so teardown runs in reverse.
class RelayComposition {
 public:
  using HostedServiceFactory =
      std::function<std::shared_ptr<platform::host::IHostedService>(RelayComposition&)>;

  static constexpr const char* kRelayLoggerCategory = "RelayServer";

  // Throws what the "Server" options binder throws when the port is missing or invalid,
  // before any socket is opened.
  RelayComposition(const RelayOptions& options, GameRegistrations game,
                   ITelemetryReporter& telemetry, RelayCompositionSettings settings = {});
  ~RelayComposition();
  RelayComposition(const RelayComposition&) = delete;
  RelayComposition& operator=(const RelayComposition&) = delete;

  // Registers the relay's hosted services in their order: the connection validator (when
  // given), the server-list reporter (when given), then the relay background service.
  void AddHostedServices(platform::host::Host& host,
                         const HostedServiceFactory& connectionValidator,
                         const HostedServiceFactory& serverListReporter);

  const platform::logging::Logger& RelayLogger() const { return relayLogger_; }
  const std::shared_ptr<AdminPanelLogBuffer>& LogBuffer() const { return logBuffer_; }
  const multiplayer::Store& World() const { return *store_; }
  multiplayer::Store& World() { return *store_; }
  multiplayer::NetworkedComponentRegistry& NetworkedComponents() { return *netRegistry_; }
  const multiplayer::DefaultAreaArchetypeRegistration& AreaArchetype() const {
    return *areaArchetype_;
  }
  const multiplayer::DefaultPlayerArchetypeRegistration& PlayerArchetype() const {
    return *playerArchetype_;
  }
  PeerManager& Peers() { return *peerManager_; }
  const multiplayer::NetworkedOwnershipManager& Ownership() const { return *ownership_; }
  ConnectionTicketStore& Tickets() { return *ticketStore_; }
  RelayServer& Relay() { return *relayServer_; }
  multiplayer::NetworkedEntityManager& EntityManager() { return *entityManager_; }
  ServerEcsUpdateLoop& EcsLoop() { return *ecsLoop_; }
  ServerState& State() { return *state_; }
  RpcRelayServer& Rpc() { return *rpc_; }
  multiplayer::JobRegistry& Jobs() { return *jobs_; }
  ServerNetworkedStateSynchronizer& Synchronizer() { return *synchronizer_; }
  // Null until AddHostedServices.
  RelayServerBackgroundService* BackgroundService() const { return background_.get(); }

 private:
  RelayCompositionSettings settings_;
  GameRegistrations game_;
  std::shared_ptr<AdminPanelLogBuffer> logBuffer_;
  platform::logging::Logger relayLogger_;

  // Component types, declared before any world exists.
  multiplayer::DefaultAOTRegistration defaultAot_;
  std::unique_ptr<multiplayer::AOTComponentRegistry> aotRegistry_;
  platform::ecs::SchemaBuilder ownSchemaBuilder_;
  platform::ecs::SchemaBuilder& schemaBuilder_;
  std::unique_ptr<multiplayer::AutoAOTRegistrar> registrar_;
  // The world.
  std::unique_ptr<platform::ecs::EntityStore> entityStore_;
  std::unique_ptr<multiplayer::AreaComponentRegistry> areaRegistry_;
  std::unique_ptr<multiplayer::DefaultAreaArchetypeRegistration> areaArchetype_;
  std::unique_ptr<multiplayer::PlayerComponentRegistry> playerRegistry_;
  std::unique_ptr<multiplayer::DefaultPlayerArchetypeRegistration> playerArchetype_;
  std::unique_ptr<multiplayer::Store> store_;
  // The relay server.
  std::unique_ptr<PeerManager> peerManager_;
  std::unique_ptr<ConnectionTicketStore> ticketStore_;
  std::unique_ptr<multiplayer::NetworkedOwnershipManager> ownership_;
  std::unique_ptr<StoreWorldView> worldView_;
  std::unique_ptr<platform::host::WorkerPool> workers_;
  std::unique_ptr<RelayServer> relayServer_;
  multiplayer::DefaultRelaySerializerRegistration defaultSerializer_;
  std::unique_ptr<multiplayer::RelaySerializer> serializer_;
  // The ECS side and the server state, then the game's RPCs.
  multiplayer::ServerPlayerIdProvider playerIdProvider_;
  std::unique_ptr<multiplayer::NetworkedEntityManager> entityManager_;
  std::unique_ptr<ServerEcsUpdateLoop> ecsLoop_;
  std::unique_ptr<ServerState> state_;
  std::unique_ptr<RpcRelayServer> rpc_;
  // Replication.
  multiplayer::DefaultNetworkedComponentRegistration defaultNet_;
  std::unique_ptr<multiplayer::NetworkedComponentRegistry> netRegistry_;
  std::unique_ptr<multiplayer::JobRegistry> jobs_;
  std::unique_ptr<ServerNetworkedStateSynchronizer> synchronizer_;
  std::shared_ptr<RelayServerBackgroundService> background_;
};

}  // namespace relay
