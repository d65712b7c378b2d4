/*
 * Builds the parts of the relay in the constructor, hands its services to a host, and stops the
 * running parts on destruction. The component schema comes first, then the entity world, the relay
 * server, and the state, RPC and replication parts built on top of it. Steps use objects made
 * above them, so moving one can dereference an empty pointer or change the numbers peers share.
 * AddHostedServices needs the finished graph.
 */
#include "relay/RelayComposition.h"

#include "relay/logging/LoggingPipeline.h"

namespace relay {

namespace {
// T has to be named at the call: the built-in argument points to a derived type and would not
// deduce to the same T as the list. A null built-in is skipped; otherwise two game entries give a
// list of three.
template <class T>
std::vector<T*> WithDefault(T* builtIn, const std::vector<T*>& game) {
  std::vector<T*> all;
  all.reserve(game.size() + 1);
  if (builtIn != nullptr) all.push_back(builtIn);
  all.insert(all.end(), game.begin(), game.end());
  return all;
}
constexpr std::size_t kWorkerQueueCapacity = platform::host::kDefaultWorkerQueueCapacity;
}  // namespace

// The body reads settings_ and game_ because the parameters have been moved from. schemaBuilder_
// can be bound here since settings_ and ownSchemaBuilder_ are declared before it. With
// PortOverride set, options.Server() is not evaluated, so its port check does not run here.
RelayComposition::RelayComposition(const RelayOptions& options, GameRegistrations game,
                                   ITelemetryReporter& telemetry, RelayCompositionSettings settings)
    : settings_(std::move(settings)),
      game_(std::move(game)),
      schemaBuilder_(settings_.ExternalSchemaBuilder != nullptr ? *settings_.ExternalSchemaBuilder
                                                                : ownSchemaBuilder_) {
  if (settings_.ConfigureLogging) {
    logBuffer_ = ConfigureLogging(platform::logging::Pipeline::Instance());
  }
  relayLogger_ = platform::logging::Logger(kRelayLoggerCategory);

  // Every component and tag type is known to the schema before the first world exists.
  aotRegistry_ = std::make_unique<multiplayer::AOTComponentRegistry>(
      WithDefault<multiplayer::IAOTComponentRegistration>(&defaultAot_, game_.AotComponents));
  registrar_ = std::make_unique<multiplayer::AutoAOTRegistrar>(schemaBuilder_, *aotRegistry_);

  // The relay server first needs its options: a bad port ends here, before any socket.
  const std::int32_t port =
      settings_.PortOverride ? *settings_.PortOverride : options.Server().Port;
  entityStore_ = std::make_unique<platform::ecs::EntityStore>(registrar_->Schema());
  areaRegistry_ = std::make_unique<multiplayer::AreaComponentRegistry>(game_.AreaComponents);
  areaArchetype_ = std::make_unique<multiplayer::DefaultAreaArchetypeRegistration>(*areaRegistry_);
  playerRegistry_ = std::make_unique<multiplayer::PlayerComponentRegistry>(game_.PlayerComponents);
  playerArchetype_ =
      std::make_unique<multiplayer::DefaultPlayerArchetypeRegistration>(*playerRegistry_);
  std::vector<multiplayer::IArchetypeRegistration*> archetypes{areaArchetype_.get(),
                                                               playerArchetype_.get()};
  // With two game archetypes the list is area, player, then those two in the order given.
  archetypes.insert(archetypes.end(), game_.Archetypes.begin(), game_.Archetypes.end());
  store_ = std::make_unique<multiplayer::Store>(*entityStore_, archetypes);
  peerManager_ = std::make_unique<PeerManager>(relayLogger_);
  ticketStore_ = std::make_unique<ConnectionTicketStore>();
  ownership_ = std::make_unique<multiplayer::NetworkedOwnershipManager>(*store_, relayLogger_);
  worldView_ = std::make_unique<StoreWorldView>(*store_, *ownership_);
  workers_ = std::make_unique<platform::host::WorkerPool>(settings_.WorkerThreads,
                                                          kWorkerQueueCapacity, "relay-workers");
  relayServer_ = std::make_unique<RelayServer>(
      RelayServerSettings{port, false, false}, *worldView_, *peerManager_, *ticketStore_, telemetry,
      *workers_, platform::logging::Logger("Quorvin.Relay.Server.RelayServer"));
  std::vector<multiplayer::IRelaySerializerRegistration*> serializers{&defaultSerializer_};
  serializer_ = std::make_unique<multiplayer::RelaySerializer>(serializers);

  entityManager_ = std::make_unique<multiplayer::NetworkedEntityManager>(*store_, playerIdProvider_,
                                                                         relayLogger_);
  ecsLoop_ =
      std::make_unique<ServerEcsUpdateLoop>(*store_, *relayServer_, relayLogger_, *settings_.Clock);
  state_ = std::make_unique<ServerState>(*relayServer_, *entityManager_, *ecsLoop_, *areaArchetype_,
                                         *playerArchetype_, relayLogger_);
  rpc_ = std::make_unique<RpcRelayServer>(*relayServer_, relayServer_->ServerEventHandlers,
                                          *serializer_, game_.ServerRpcs);

  netRegistry_ = std::make_unique<multiplayer::NetworkedComponentRegistry>(
      WithDefault<multiplayer::INetworkedComponentRegistration>(&defaultNet_,
                                                                game_.NetworkedComponents));
  jobs_ = std::make_unique<multiplayer::JobRegistry>(*netRegistry_, *entityManager_,
                                                     playerIdProvider_, relayLogger_);
  // Replication() is first read here, so a negative budget throws only after everything above has
  // been built.
  synchronizer_ = std::make_unique<ServerNetworkedStateSynchronizer>(
      *netRegistry_, *relayServer_, relayServer_->ServerEventHandlers, *state_, *jobs_,
      *entityManager_, *ecsLoop_, relayLogger_, options.Replication().MaxGlobalEntitiesPerPlayer);
}

// All members still exist while this body runs, so the service and the relay stop with the world
// and the pool intact. background_ is null if AddHostedServices was never called. The pool stops
// last because the relay server was built on it.
RelayComposition::~RelayComposition() {
  // The relay stops before the world it drives goes away.
  if (background_) background_->StopAsync({});
  if (relayServer_) relayServer_->Dispose();
  if (workers_) workers_->Stop();
}

// On the first call both factories run before background_ is set, so BackgroundService() is still
// null inside them. The stop callback captures host by reference, so host must outlive any use of
// it.
void RelayComposition::AddHostedServices(platform::host::Host& host,
                                         const HostedServiceFactory& connectionValidator,
                                         const HostedServiceFactory& serverListReporter) {
  if (connectionValidator) host.AddHostedService(connectionValidator(*this));
  if (serverListReporter) host.AddHostedService(serverListReporter(*this));
  background_ = std::make_shared<RelayServerBackgroundService>(
      *relayServer_, platform::logging::Logger("Quorvin.Relay.Server.RelayServerBackgroundService"),
      [&host] { host.RequestStop(platform::host::kHostFailureExitCode); }, &host.Lifetime());
  host.AddHostedService(background_);
}

}  // namespace relay
