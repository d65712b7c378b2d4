/*
 * Connects clients' entity messages and the server's own world changes to replication.
 * Construction adds a system group that sends creations, snapshots, ownership changes and
 * component deltas, and installs handlers for the delta, create and delete messages. A handler
 * checks the sender's rights first, then applies the change through the loop's scheduler;
 * creations and deletions are also forwarded to the other recipients of their scope. A
 * thread-local flag marks changes applied for a client, so that the delete subscription does not
 * announce them a second time. Dispose must run before the loop or the world goes, since both are
 * used by it.
 */
#include "relay/replication/ServerNetworkedStateSynchronizer.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ReplicationMessages.h"
#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Tags.h"
#include "relay/replication/ServerSendComponentDeltaSystem.h"
#include "relay/replication/ServerSendEntityCreatedSystem.h"
#include "relay/replication/ServerSendSnapshotSystem.h"
#include "relay/replication/ServerTransferOwnershipSystem.h"

namespace relay {

using multiplayer::AreaScopeComponent;
using multiplayer::InScopeComponent;
using multiplayer::MetadataComponent;
using multiplayer::NetworkId;
using multiplayer::PlayerId;
using multiplayer::PlayerScopeComponent;
using multiplayer::RelayMessageCode;
using multiplayer::SafeReader;
using multiplayer::ServerEventHeader;
using platform::ecs::CommandBuffer;
using platform::ecs::Entity;
using platform::io::ByteReader;
using platform::transport::DeliveryMethod;

namespace {

// Read by OnEntityDeleteHandler: while it is set, a deletion comes from a client's message, which
// has been forwarded already. Per thread, so that applying on one thread does not silence
// deletions made on another.
thread_local bool applyingRemoteChange = false;

// Sets the per-thread flag for the life of the guard, whatever way the apply ends.
class ApplyingRemoteChange {
 public:
  ApplyingRemoteChange() { applyingRemoteChange = true; }
  ~ApplyingRemoteChange() { applyingRemoteChange = false; }
  ApplyingRemoteChange(const ApplyingRemoteChange&) = delete;
  ApplyingRemoteChange& operator=(const ApplyingRemoteChange&) = delete;
};

// Visits the component registry and adds one delta-sending system for each component it is shown,
// with the id and delivery method the registry gives for that component.
class RegisterSystemsCallback : public multiplayer::IComponentRegistryCallback {
 public:
  RegisterSystemsCallback(platform::ecs::SystemGroup& group, IRelayServer& relay,
                          ServerState& state, platform::logging::Logger logger)
      : group_(group), relay_(relay), state_(state), logger_(std::move(logger)) {}

  void AcceptComponent(const multiplayer::ComponentRegistryBase& registry,
                       const multiplayer::ComponentEntry& entry) override {
    // The cast holds because the constructor passes this callback only to a
    // NetworkedComponentRegistry's Accept.
    const auto& networked = static_cast<const multiplayer::NetworkedComponentRegistry&>(registry);
    const auto id = networked.IdOf(entry.type);
    const auto method = id ? networked.DeliveryMethodById(*id) : std::nullopt;
    // A component without an id, a delivery method or network functions could not be replicated,
    // so the throw leaves the synchronizer's constructor instead of leaving the component silently
    // unsent.
    if (!id || !method || entry.net == nullptr) {
      throw std::logic_error(entry.name + " is not a registered networked component");
    }
    group_.Add(std::make_unique<ServerSendComponentDeltaSystem>(group_.Store(), relay_, state_,
                                                                entry, *id, *method, logger_));
  }

 private:
  platform::ecs::SystemGroup& group_;
  IRelayServer& relay_;
  ServerState& state_;
  platform::logging::Logger logger_;
};

// Builds a message from the code and whatever the reader has not consumed yet. It must therefore
// be called before anything is read from the body, or those bytes would be missing from the copy.
void Forward(platform::io::ByteWriter& writer, RelayMessageCode code, const ByteReader& reader) {
  writer.Reset();
  writer.WriteU8(multiplayer::ToByte(code));
  writer.WriteBytes(reader.RemainingBytes());
}

}  // namespace

bool ServerNetworkedStateSynchronizer::IsApplyingRemoteChange() { return applyingRemoteChange; }

ServerNetworkedStateSynchronizer::ServerNetworkedStateSynchronizer(
    const multiplayer::NetworkedComponentRegistry& netComponentRegistry, IRelayServer& relayServer,
    ServerEventHandlerTable& handlers, ServerState& state, multiplayer::JobRegistry& jobRegistry,
    multiplayer::INetworkedEntityManager& netEntity, ServerEcsUpdateLoop& ecsLoop,
    platform::logging::Logger logger, std::int32_t globalEntityBudget,
    const platform::host::IClock& clock)
    : relayServer_(relayServer),
      state_(state),
      jobRegistry_(jobRegistry),
      netEntity_(netEntity),
      ecsLoop_(ecsLoop),
      logger_(logger),
      self_(std::make_shared<ServerNetworkedStateSynchronizer*>(this)),
      badInput_(std::move(logger), BadInputLog::kDefaultLinesPerSecond, clock),
      globalEntityBudget_(globalEntityBudget) {
  if (globalEntityBudget_ < 0) {
    throw std::invalid_argument("The budget of entities outside any scope cannot be negative");
  }
  // These two ids are marked so that OnEcsDeltaMessageHandler can refuse a client's change to them
  // by looking at the component number alone.
  for (const auto id : {netComponentRegistry.GetNetworkedComponentId<PlayerScopeComponent>(),
                        netComponentRegistry.GetNetworkedComponentId<AreaScopeComponent>()}) {
    serverAuthored_.at(id.Value()) = true;
  }
  auto& store = ecsLoop_.World().Wrapped();
  // The group is filled before it joins the root group. Creation, snapshot and ownership systems
  // are added ahead of the per-component delta systems.
  auto group = std::make_unique<platform::ecs::SystemGroup>(store, std::string(kSyncGroupName));
  group->Add(std::make_unique<ServerSendEntityCreatedSystem>(store, jobRegistry_, state_, logger_));
  group->Add(std::make_unique<ServerSendSnapshotSystem>(store, jobRegistry_, state_, logger_));
  group->Add(std::make_unique<ServerTransferOwnershipSystem>(ecsLoop_.World(), state_, logger_));
  RegisterSystemsCallback callback(*group, relayServer_, state_, logger_);
  netComponentRegistry.Accept(callback);
  // Ownership of the group moves to the root group here; group_ only points at it, and Dispose
  // uses it to take the group out again.
  group_ = &ecsLoop_.World().RootSystemGroup().Add(std::move(group));
  // What the send systems left queued or on its way is served once all of them have run.
  ecsLoop_.SetAfterSystems(
      [this] { state_.Outbox().Serve(ecsLoop_.World().Wrapped(), jobRegistry_); });

  // The handler table is not told when this object goes, so its handlers hold only a weak pointer
  // to a shared cell. Once Dispose has nulled and released the cell, a message that still arrives
  // finds nothing and is dropped.
  std::weak_ptr<ServerNetworkedStateSynchronizer*> weak = self_;
  const auto install = [&](RelayMessageCode code, auto method) {
    handlers.Add(code, [weak, method](IRelayServerNetworkThreadContext&,
                                      const ServerEventHeader& header, ByteReader& reader) {
      if (auto self = weak.lock(); self && *self) ((**self).*method)(header, reader);
    });
  };
  install(RelayMessageCode::EcsDelta, &ServerNetworkedStateSynchronizer::OnEcsDeltaMessageHandler);
  install(RelayMessageCode::EcsCreateEntity,
          &ServerNetworkedStateSynchronizer::OnEcsCreateEntityMessageHandler);
  install(RelayMessageCode::EcsDeleteEntity,
          &ServerNetworkedStateSynchronizer::OnEcsDeleteEntityMessageHandler);
  deleteSubscription_ = netEntity_.SubscribeEntityDelete(
      [this](Entity entity, NetworkId id) { OnEntityDeleteHandler(entity, id); });
}

ServerNetworkedStateSynchronizer::~ServerNetworkedStateSynchronizer() { Dispose(); }

// Takes out what calls back into this object: the system group, the after-systems step, the delete
// subscription and, through the shared cell, the message handlers. Each part checks or clears its
// own state, so the destructor may call it again after an explicit Dispose.
void ServerNetworkedStateSynchronizer::Dispose() {
  if (group_ != nullptr && !removedGroup_) {
    removedGroup_ = ecsLoop_.World().RootSystemGroup().Remove(*group_);
    ecsLoop_.SetAfterSystems(nullptr);
  }
  if (deleteSubscription_) netEntity_.UnsubscribeEntityDelete(*deleteSubscription_);
  deleteSubscription_.reset();
  // Nulled before it is released, so that a handler holding a locked copy of the cell also sees
  // that the object is gone.
  if (self_) *self_ = nullptr;
  self_.reset();
}

// Reports are keyed by message code and sender, so different clients, or different messages of one
// client, are told apart in the log.
void ServerNetworkedStateSynchronizer::Refuse(RelayMessageCode code, PlayerId sender,
                                              std::string_view reason) {
  badInput_.Report({multiplayer::ToByte(code), sender, std::nullopt}, reason);
}

// The text is built inside the lambda, so the string is put together only if ReportWith calls it.
void ServerNetworkedStateSynchronizer::RefuseMalformed(RelayMessageCode code, PlayerId sender,
                                                       const std::exception& error) {
  badInput_.ReportWith({multiplayer::ToByte(code), sender, std::nullopt},
                       [&] { return "malformed message: " + std::string(error.what()); });
}

// A creator without an entry counts as zero; OnEntityDeleteHandler erases an entry when its count
// reaches zero.
std::int32_t ServerNetworkedStateSynchronizer::GlobalEntitiesOf(PlayerId creator) const {
  const auto it = globalEntities_.find(creator);
  return it == globalEntities_.end() ? 0 : it->second;
}

// Filters a delta by its first byte, the component number, before anything is scheduled: an empty
// message, a server-authored component and a component without jobs are each dropped here. What
// passes is applied by ApplyDelta.
void ServerNetworkedStateSynchronizer::OnEcsDeltaMessageHandler(const ServerEventHeader& header,
                                                                ByteReader& reader) {
  if (reader.AtEnd()) {
    Refuse(RelayMessageCode::EcsDelta, header.sender, "no component number");
    return;
  }
  // The scope components say which area or player a scope entity stands for; the server
  // alone writes them, even on a player's own scope entity.
  ByteReader peek = reader;
  // Read from the copy, so that reader still stands at the component number when it is handed on
  // to ApplyDelta.
  const std::uint8_t component = peek.ReadU8();
  if (serverAuthored_[component]) {
    Refuse(RelayMessageCode::EcsDelta, header.sender,
           "a change to a server-authored scope component");
    return;
  }
  if (!jobRegistry_.HasJobs(multiplayer::NetworkedComponentId(component))) {
    badInput_.Error("No reader job registered for component ID: {Id}", component);
    return;
  }
  ecsLoop_.Scheduler().Schedule(
      [](CommandBuffer&, ServerNetworkedStateSynchronizer* self, SafeReader& safe,
         PlayerId sender) { self->ApplyDelta(safe.Reader(), sender); },
      this, ecsLoop_.Scheduler().MakeSafe(reader), header.sender);
}

// The flag is set for the whole apply. A read past the end of the message is reported against the
// sender; other exceptions pass on to the scheduler.
void ServerNetworkedStateSynchronizer::ApplyDelta(ByteReader& reader, PlayerId sender) {
  ApplyingRemoteChange applying;
  try {
    jobRegistry_.ApplyDelta(reader, sender);
  } catch (const platform::io::ReadError& error) {
    RefuseMalformed(RelayMessageCode::EcsDelta, sender, error);
  }
}

// Finds the area whose scope entity this is, or nothing for a dead entity or one that no area in
// the table names. The returned id comes from the table, not from the component.
std::optional<multiplayer::AreaId> ServerNetworkedStateSynchronizer::ScopeArea(Entity scope) const {
  auto& store = netEntity_.World().Wrapped();
  if (!store.IsAlive(scope)) return std::nullopt;
  // The component names the candidate; the table must agree that it is this entity.
  if (const auto* area = store.TryGet<AreaScopeComponent>(scope)) {
    const auto it = state_.Areas().find(area->areaId);
    if (it != state_.Areas().end() && it->second.ScopeEntity == scope) return it->first;
  }
  // Reached when the entity has no area component or the table does not confirm it; the search
  // then goes through the areas and compares entities.
  for (const auto& [id, entry] : state_.Areas()) {
    if (entry.ScopeEntity == scope) return id;
  }
  return std::nullopt;
}

// The same two steps as ScopeArea, for players: the component gives a quick candidate, the player
// table confirms it, and a search of the table is the fallback.
std::optional<PlayerId> ServerNetworkedStateSynchronizer::ScopePlayer(Entity scope) const {
  auto& store = netEntity_.World().Wrapped();
  if (!store.IsAlive(scope)) return std::nullopt;
  if (const auto* player = store.TryGet<PlayerScopeComponent>(scope)) {
    const auto it = state_.Players().find(player->playerId);
    if (it != state_.Players().end() && it->second.ScopeEntity == scope) return it->first;
  }
  for (const auto& [id, entry] : state_.Players()) {
    if (entry.ScopeEntity == scope) return id;
  }
  return std::nullopt;
}

// Returns why the message is refused, or nothing when it may be applied, in which case scope holds
// the entity and its area or player; for the global scope it stays unfound. The records reader is
// a copy, so the caller's position does not move. Nothing is created here, so a refusal or a
// ReadError halfway through the records leaves the world as it was.
std::optional<std::string_view> ServerNetworkedStateSynchronizer::CheckCreate(PlayerId sender,
                                                                              NetworkId scopeId,
                                                                              ByteReader records,
                                                                              CreateScope& scope) {
  auto& world = netEntity_.World();
  const std::int32_t count = multiplayer::replication::ReadCount(
      records, multiplayer::replication::kMetadataRecordSize, "metadata record");
  for (std::int32_t i = 0; i < count; ++i) {
    const MetadataComponent record = MetadataComponent::Read(records);
    // The sender must be both creator and owner: otherwise a client could create entities in
    // another player's name or charge them to another creator's budget.
    if (record.Id().Creator() != sender || record.Owner() != sender) {
      return "a record names another creator or owner";
    }
    const auto archetype = record.Archetype();
    if (!world.IsRegistered(archetype)) return "a record names an unregistered archetype";
    // Scope entities stand for areas and players in the server's tables, so a client may not
    // create one even though the archetypes are registered.
    if (archetype == state_.AreaArchetype() || archetype == state_.PlayerArchetype()) {
      return "a record names a scope archetype";
    }
  }
  // With a budget of 100 and 90 entities already counted, 10 more pass (10 > 10 is false) and 11
  // are refused. Subtracting from the budget, instead of adding to the count, keeps a huge count
  // from overflowing; neither the budget nor the count in use is negative.
  if (scopeId == multiplayer::replication::kGlobalScope) {
    // Entities outside any scope outlive their creator, so their number is what bounds what
    // one client can make the server hold.
    if (count > globalEntityBudget_ - GlobalEntitiesOf(sender)) {
      return "it would pass the sender's budget of entities outside any scope";
    }
    return std::nullopt;
  }
  // The result is needed before the message can be judged, so the lookup is waited for instead of
  // being scheduled.
  scope.found = ecsLoop_.Scheduler().RunSynchronously(
      [](CommandBuffer&, ServerNetworkedStateSynchronizer* self, NetworkId id, Entity* out) {
        return self->netEntity_.TryGetEntityByNetworkId(id, *out);
      },
      this, scopeId, &scope.entity);
  if (!scope.found) return "its scope names no entity";
  auto& store = world.Wrapped();
  if (!store.Has<multiplayer::ScopeEntityTag>(scope.entity)) {
    return "its scope is not a scope entity";
  }
  if (const auto area = ScopeArea(scope.entity)) {
    // An area's scope is open only to a known player who is in that very area now; the player
    // table is asked first, so PlayerArea is not called for an unknown sender.
    if (!state_.Players().contains(sender) || state_.PlayerArea(sender) != area) {
      return "its scope is an area the sender is not in";
    }
    scope.area = area;
    return std::nullopt;
  }
  if (const auto player = ScopePlayer(scope.entity)) {
    // In a player's own scope only that player creates, which ForwardCreate relies on when it
    // sends by the player instead of the sender.
    if (*player != sender) return "its scope is another player's";
    scope.player = player;
    return std::nullopt;
  }
  return "its scope is no live area's or player's";
}

void ServerNetworkedStateSynchronizer::OnEcsCreateEntityMessageHandler(
    const ServerEventHeader& header, ByteReader& reader) {
  CreateScope scope;
  NetworkId scopeId;
  try {
    // Moves the reader past the scope id to the record count, where both CheckCreate and
    // ApplyCreate expect to start.
    scopeId = NetworkId::Read(reader);
    if (const auto refusal = CheckCreate(header.sender, scopeId, reader, scope)) {
      badInput_.Warning("Dropped entity-created message {ScopeId} from {PlayerId}: {Reason}",
                        scopeId, header.sender, *refusal);
      return;
    }
  } catch (const platform::io::ReadError& error) {
    RefuseMalformed(RelayMessageCode::EcsCreateEntity, header.sender, error);
    return;
  }
  // On the relay thread this runs at once, so the forward leaves before anything the sender
  // sent after it.
  ecsLoop_.Scheduler().Schedule(
      [](CommandBuffer&, ServerNetworkedStateSynchronizer* self, SafeReader& safe,
         const CreateScope& in, NetworkId id,
         PlayerId sender) { self->ApplyCreate(safe.Reader(), in, id, sender); },
      this, ecsLoop_.Scheduler().MakeSafe(reader), scope, scopeId, header.sender);
}

// Creates the entities of a message that CheckCreate has passed, applies their component data and
// then forwards the message. The scope arrives already resolved, so it is not looked up again.
void ServerNetworkedStateSynchronizer::ApplyCreate(ByteReader& reader, const CreateScope& scope,
                                                   NetworkId scopeId, PlayerId sender) {
  // Kept before the records are read, because reading moves the reader and ForwardCreate needs the
  // bytes from the count onwards.
  const ByteReader body = reader;
  // The list is a member reused between messages. It is cleared first because ForwardCreate takes
  // from it what this message introduced.
  created_.clear();
  {
    // The inner block ends the guard before ForwardCreate, so the flag covers the change to the
    // world and not the sending.
    ApplyingRemoteChange applying;
    std::optional<Entity> in;
    if (scope.found) in = scope.entity;
    try {
      const std::int32_t count = multiplayer::replication::ReadCount(
          reader, multiplayer::replication::kMetadataRecordSize, "metadata record");
      for (std::int32_t i = 0; i < count; ++i) {
        const MetadataComponent record = MetadataComponent::Read(reader);
        Entity existing;
        // An id already in use keeps its entity: the record is skipped, is not counted against the
        // budget and is not listed as introduced.
        if (netEntity_.TryGetEntityByNetworkId(record.Id(), existing)) {
          badInput_.Error("Received create entity event for already existing entity: {Id}",
                          record.Id());
          continue;
        }
        created_.push_back(netEntity_.CreateRemoteNetworkedEntity(record, in));
        // Counted one by one as entities come into being, so that the count matches what
        // OnEntityDeleteHandler later takes off.
        if (!in) ++globalEntities_[record.Id().Creator()];
      }
      jobRegistry_.ApplySnapshot(reader, created_);
    } catch (const platform::io::ReadError& error) {
      RefuseMalformed(RelayMessageCode::EcsCreateEntity, sender, error);
    }
  }
  ForwardCreate(body, scope, scopeId, sender);
}

// Rebuilds the client's message as code, scope id and the original body, and sends it reliably to
// the others who see the scope: everyone for the global one, the area's players, or those around
// the player.
void ServerNetworkedStateSynchronizer::ForwardCreate(const ByteReader& body,
                                                     const CreateScope& scope, NetworkId scopeId,
                                                     PlayerId sender) {
  createWriter_.Reset();
  createWriter_.WriteU8(multiplayer::ToByte(RelayMessageCode::EcsCreateEntity));
  scopeId.Write(createWriter_);
  createWriter_.WriteBytes(body.RemainingBytes());
  // The entities are unknown to each recipient until this has arrived: their owner's
  // unreliable deltas, relayed from the next update on, would overtake it.
  ReplicationOutbox::About about =
      ReplicationOutbox::About::Scope(scope.found ? scope.entity : platform::ecs::kNullEntity);
  ReplicationOutbox::EntityList introduced;
  if (!created_.empty()) {
    // A sorted copy, since the outbox works with entity lists ordered by handle; created_ itself
    // keeps the order of the records.
    auto sorted = std::make_shared<std::vector<Entity>>(created_);
    std::sort(sorted->begin(), sorted->end(), HandleLess);
    introduced = std::move(sorted);
    // About holds only the address of the local list, so introduced must outlive the sends below.
    about.introduces = &introduced;
  }
  if (!scope.found) {
    state_.SendToGlobalOthers(sender, createWriter_, DeliveryMethod::ReliableOrdered, about);
  } else if (scope.area) {
    state_.SendToAreaOthers(*scope.area, sender, createWriter_, DeliveryMethod::ReliableOrdered,
                            about);
  } else if (scope.player) {
    state_.SendToPlayerAreaOthers(*scope.player, createWriter_, DeliveryMethod::ReliableOrdered,
                                  about);
  }
}

// Collects what the delete handler needs to judge and route a deletion. exists says the id names
// an entity; found says its recipients are known. Found with neither area nor player means the
// global scope.
ServerNetworkedStateSynchronizer::DeleteScope ServerNetworkedStateSynchronizer::LookUpDeleteScope(
    NetworkId id) {
  DeleteScope result;
  Entity entity;
  if (!netEntity_.TryGetEntityByNetworkId(id, entity)) return result;
  result.exists = true;
  result.entity = entity;
  auto& store = netEntity_.World().Wrapped();
  result.owner = store.Read<MetadataComponent>(entity).Owner();
  result.isScopeEntity = store.Has<multiplayer::ScopeEntityTag>(entity);
  const auto* inScope = store.TryGet<InScopeComponent>(entity);
  // An entity without a scope component is outside any scope, so this is a valid result and not an
  // error.
  if (inScope == nullptr) {
    result.found = true;
    return result;
  }
  const Entity scope = inScope->scope;
  result.scopeEntity = scope;
  if (const auto area = ScopeArea(scope)) {
    result.found = true;
    result.area = area;
    return result;
  }
  if (const auto player = ScopePlayer(scope)) {
    result.found = true;
    result.player = player;
    return result;
  }
  // Here exists is true but found stays false: the handler then forwards nothing, yet the owner's
  // deletion is still applied.
  logger_.Error("Entity {NetworkId} does not have a valid scope component", id);
  return result;
}

void ServerNetworkedStateSynchronizer::OnEcsDeleteEntityMessageHandler(
    const ServerEventHeader& header, ByteReader& reader) {
  platform::io::ByteWriter forward(kForwardWriterCapacity);
  // Copied before the id is read, because Forward takes only the bytes the reader has left, and
  // the id is the part the recipients need.
  Forward(forward, RelayMessageCode::EcsDeleteEntity, reader);
  NetworkId id;
  try {
    id = NetworkId::Read(reader);
  } catch (const platform::io::ReadError& error) {
    RefuseMalformed(RelayMessageCode::EcsDeleteEntity, header.sender, error);
    return;
  }
  // Looked up now, while the entity still exists: its owner and scope can no longer be read once
  // ApplyDelete has run.
  const DeleteScope scope = ecsLoop_.Scheduler().RunSynchronously(
      [](CommandBuffer&, ServerNetworkedStateSynchronizer* self, NetworkId target) {
        return self->LookUpDeleteScope(target);
      },
      this, id);
  // Only the owner deletes an entity, and scope entities only ServerState.
  if (scope.exists && (scope.owner != header.sender || scope.isScopeEntity)) return;
  // An id that names no entity passes the check above with found false, so it is not forwarded;
  // ApplyDelete then logs it.
  if (scope.found) {
    // A recipient whose snapshot has yet to bring the entity never hears of it.
    const ReplicationOutbox::Record record{scope.entity, multiplayer::replication::kCodeSize};
    // The span points at the local record, which has to live until the send returns. The record's
    // offset is the size of the code, since the entity's id follows it directly.
    const ServerState::About about{
        scope.scopeEntity.value_or(platform::ecs::kNullEntity), {&record, 1}, true};
    if (scope.area) {
      state_.SendToAreaOthers(*scope.area, header.sender, forward, DeliveryMethod::ReliableOrdered,
                              about);
    } else if (scope.player) {
      state_.SendToPlayerAreaOthers(*scope.player, forward, DeliveryMethod::ReliableOrdered, about);
    } else {
      state_.SendToGlobalOthers(header.sender, forward, DeliveryMethod::ReliableOrdered, about);
    }
  }
  // Scheduled after the forward. An id is passed instead of the entity, and ApplyDelete resolves
  // it anew, because the entity may be gone by the time the action runs.
  ecsLoop_.Scheduler().Schedule([](CommandBuffer&, ServerNetworkedStateSynchronizer* self,
                                   NetworkId target) { self->ApplyDelete(target); },
                                this, id);
}

// Deletes under the flag, so that OnEntityDeleteHandler updates the budget but does not send the
// deletion again.
void ServerNetworkedStateSynchronizer::ApplyDelete(NetworkId id) {
  ApplyingRemoteChange applying;
  Entity entity;
  if (!netEntity_.TryGetEntityByNetworkId(id, entity)) {
    badInput_.Warning("Received destroy event for locally non-existent entity: {Id}", id);
    return;
  }
  logger_.Debug("Deleting remote entity: {Id}", id);
  netEntity_.World().Wrapped().Delete(entity);
}

// Runs for deletions reported by the entity manager, whether a client or the server caused them.
// It does two separate jobs: keeping the budget count, and announcing those deletions that no
// client's message has already announced.
void ServerNetworkedStateSynchronizer::OnEntityDeleteHandler(Entity entity, NetworkId id) {
  auto& store = netEntity_.World().Wrapped();
  std::optional<Entity> scope;
  // The scope is read from the entity itself, so the handler depends on being called while its
  // components can still be read.
  if (const auto* inScope = store.TryGet<InScopeComponent>(entity)) scope = inScope->scope;
  if (!scope) {
    // Whoever deletes it, an entity outside any scope leaves its creator's budget.
    if (const auto it = globalEntities_.find(id.Creator()); it != globalEntities_.end()) {
      // A creator's last entity takes the count from 1 to 0 and the entry goes, so the map holds
      // only creators that still have such entities.
      if (--it->second <= 0) globalEntities_.erase(it);
    }
  }
  // Placed after the budget step on purpose: a client's own deletion must free its budget too,
  // although the message was forwarded by OnEcsDeleteEntityMessageHandler.
  if (applyingRemoteChange) return;
  // From here on the shared deleteWriter_ and the outbox are used, and the outbox belongs to the
  // relay thread.
  ecsLoop_.Scheduler().EnsureThread();
  deleteWriter_.Reset();
  multiplayer::replication::WriteDeleteEntity(deleteWriter_, id);
  // A recipient whose snapshot has yet to bring the entity never hears of it.
  const ReplicationOutbox::Record record{entity, multiplayer::replication::kCodeSize};
  const ServerState::About about{scope.value_or(platform::ecs::kNullEntity), {&record, 1}, true};
  // The server made this deletion, so nobody is left out: all connected players are told,
  // including the entity's owner. The scoped cases below likewise use the sends to all instead of
  // those to others.
  if (!scope) {
    state_.Outbox().Send(state_.ConnectedPlayers(), std::nullopt, deleteWriter_,
                         DeliveryMethod::ReliableOrdered, about);
    return;
  }
  if (const auto area = ScopeArea(*scope)) {
    state_.SendToAreaAll(*area, deleteWriter_, DeliveryMethod::ReliableOrdered, about);
    return;
  }
  if (const auto player = ScopePlayer(*scope)) {
    state_.SendToPlayerAreaAll(*player, deleteWriter_, DeliveryMethod::ReliableOrdered, about);
    return;
  }
  logger_.Error("Entity {Id} does not have a valid scope component", scope->ToString());
}

}  // namespace relay
