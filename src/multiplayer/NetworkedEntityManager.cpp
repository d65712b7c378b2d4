/*
 * Creates networked entities in the world store, resolves their ids and reports their deletion.
 * Creation attaches metadata, which later serves as the index for lookups by id and tells the
 * deletion handler which entities concern it. The store's deleting event drives OnWorldDeleting,
 * which passes the entity and its id to the subscribers. Deleting a scope raises a suppression
 * counter around the same path, so those deletions are logged without reaching subscribers.
 */
#include "multiplayer/NetworkedEntityManager.h"

#include <limits>
#include <stdexcept>

#include "multiplayer/ScopeComponents.h"
#include "multiplayer/Tags.h"
#include "platform/ecs/Query.h"

namespace multiplayer {

using platform::ecs::Entity;

std::optional<Entity> FindUniqueByNetworkId(platform::ecs::EntityStore& store, NetworkId id,
                                            const platform::logging::Logger& logger) {
  auto found = store.Lookup<MetadataComponent>(id);
  if (found.empty()) return std::nullopt;
  if (found.size() > 1) {
    logger.Error("Multiple entities found with NetworkId {NetworkId}. This should not happen.", id);
    return std::nullopt;
  }
  return found[0].entity;
}

NetworkedEntityManager::NetworkedEntityManager(Store& world,
                                               const IPlayerIdProvider& playerIdProvider,
                                               platform::logging::Logger logger)
    : world_(world),
      playerIdProvider_(playerIdProvider),
      logger_(std::move(logger)),
      buffer_(world.Wrapped()) {
  // The callback captures this, so the subscription must end before the manager does; the
  // destructor sees to that through Dispose.
  worldSubscription_ = world_.Wrapped().SubscribeDeleting([this](Entity e) { OnWorldDeleting(e); });
}

NetworkedEntityManager::~NetworkedEntityManager() { Dispose(); }

void NetworkedEntityManager::Dispose() {
  // An empty subscription means it was already disposed, which makes a second call, such as the
  // destructor's, harmless.
  if (!worldSubscription_) return;
  world_.Wrapped().UnsubscribeDeleting(*worldSubscription_);
  worldSubscription_.reset();
}

CreatedEntity NetworkedEntityManager::CreateNetworkedEntity(ArchetypeId archetype,
                                                            ConfigureCallback build,
                                                            std::optional<Entity> scope,
                                                            std::optional<PlayerId> owner) {
  // Checked before the increment, because overflowing a signed integer is undefined. Numbering
  // starts at 1, and 2147483647 is the last number handed out.
  if (lastSequence_ == std::numeric_limits<std::int32_t>::max()) {
    throw std::overflow_error("Every entity sequence number of this process is used up");
  }
  const std::int32_t sequence = ++lastSequence_;
  const PlayerId local = playerIdProvider_.LocalPlayerId();
  const NetworkId id(local, sequence);
  // The id carries the local player even when another owner is given; only the ownership field
  // follows the owner argument.
  const MetadataComponent metadata = MetadataComponent::Make(id, archetype, owner.value_or(local));
  Entity entity = world_.CreateEntity(archetype, [&](EntityBuilder& builder) {
    builder.Batch.Add(metadata);
    if (scope) builder.Batch.Add(InScopeComponent{*scope});
    // Only this path adds the tag, which is what sets these entities apart from those made by
    // CreateRemoteNetworkedEntity.
    builder.Batch.AddTag<LocallyCreatedEntityTag>();
    // Runs last, once the metadata, scope and tag are already in the batch.
    if (build) build(builder);
  });
  logger_.Debug("Network entity {NetId} created (locally)", id);
  return {entity, id};
}

Entity NetworkedEntityManager::CreateRemoteNetworkedEntity(const MetadataComponent& metadata,
                                                           std::optional<Entity> scope) {
  Entity entity = world_.CreateEntity(metadata.Archetype(), [&](EntityBuilder& builder) {
    builder.Batch.Add(metadata);
    if (scope) builder.Batch.Add(InScopeComponent{*scope});
  });
  logger_.Debug("Network entity {NetId} created (remote)", metadata.Id());
  return entity;
}

bool NetworkedEntityManager::TryGetEntityByNetworkId(NetworkId id, Entity& entity) {
  auto found = FindUniqueByNetworkId(world_.Wrapped(), id, logger_);
  entity = found.value_or(platform::ecs::kNullEntity);
  return found.has_value();
}

void NetworkedEntityManager::OnWorldDeleting(Entity entity) {
  auto& store = world_.Wrapped();
  if (!store.Has<MetadataComponent>(entity)) return;
  const NetworkId id = store.Read<MetadataComponent>(entity).Id();
  if (deleteSuppression_ == 0) {
    // While the event runs, an unsubscribe only empties its entry (see
    // UnsubscribeEntityDelete), so the handlers after it keep their places and
    // none misses this deletion.
    ++raising_;
    struct Done {
      NetworkedEntityManager& self;
      ~Done() {
        // A handler may delete another networked entity, which nests this event. Ending the inner
        // one takes raising_ from 2 to 1 and erases nothing, so the outer loop's index still
        // points at the right entry.
        if (--self.raising_ == 0 && self.emptiedDuringEvent_) {
          self.emptiedDuringEvent_ = false;
          std::erase_if(self.handlers_, [](const auto& h) { return !h.second; });
        }
      }
    } done{*this};
    try {
      // Indexing survives a reallocation when a handler subscribes. The size is read again on each
      // pass, so a handler added during the event also receives this deletion.
      for (std::size_t i = 0; i < handlers_.size(); ++i) {
        // Copy: a handler may subscribe or unsubscribe while the event runs.
        EntityDeleteHandler handler = handlers_[i].second;
        if (handler) handler(entity, id);
      }
    } catch (...) {
      // The world removes the entity all the same; say so before passing the error on.
      logger_.Debug("Network entity {NetId} deleted", id);
      throw;
    }
  }
  logger_.Debug("Network entity {NetId} deleted", id);
}

void NetworkedEntityManager::DeleteEntitiesInScope(Entity scope) {
  auto& store = world_.Wrapped();
  if (!store.IsAlive(scope))
    throw platform::ecs::StaleEntityError("Entity " + scope.ToString() + " does not exist");
  if (!store.Has<ScopeEntityTag>(scope)) throw std::logic_error("Entity is not a scope entity.");
  // A counter rather than a flag, so overlapping suppressions add up; Restore lowers it again on a
  // normal return and on a throw.
  ++deleteSuppression_;
  struct Restore {
    std::int32_t& count;
    ~Restore() { --count; }
  } restore{deleteSuppression_};
  platform::ecs::QueryFilter filter;
  filter.WhereIndexed<InScopeComponent>(scope);
  platform::ecs::Signature with;
  // Requiring metadata limits the walk to networked entities; others that carry the scope
  // component are not collected.
  with.set(store.TypeOf<MetadataComponent>());
  auto plan = filter.Resolve(store.GetSchema(), with);
  // Deletions are recorded first and played back after the walk, so the store's rows do not change
  // while they are being visited.
  platform::ecs::WalkMatching(store, plan, [&](platform::ecs::Archetype& a, std::size_t row) {
    buffer_.Delete(a.EntityAt(row));
  });
  try {
    buffer_.Playback();
  } catch (...) {
    // The rest of the scope still goes; the scope entity must not outlive it.
    if (store.IsAlive(scope)) store.Delete(scope);
    throw;
  }
  // The scope entity goes after its members and while suppression is still on, so subscribers do
  // not hear of its deletion either.
  store.Delete(scope);
}

INetworkedEntityManager::SubscriptionId NetworkedEntityManager::SubscribeEntityDelete(
    EntityDeleteHandler handler) {
  SubscriptionId id = nextHandler_++;
  handlers_.emplace_back(id, std::move(handler));
  return id;
}

void NetworkedEntityManager::UnsubscribeEntityDelete(SubscriptionId id) {
  // Erasing here would shift later entries under the running loop and make it skip one. With
  // handlers 1, 2 and 3, removing 1 during its own call would move 2 into the slot already
  // visited.
  if (raising_ > 0) {
    for (auto& h : handlers_) {
      if (h.first != id) continue;
      h.second = nullptr;
      emptiedDuringEvent_ = true;
    }
    return;
  }
  std::erase_if(handlers_, [id](const auto& h) { return h.first == id; });
}

NetworkedOwnershipManager::NetworkedOwnershipManager(Store& store, platform::logging::Logger logger)
    : store_(store), logger_(std::move(logger)) {}

bool NetworkedOwnershipManager::TryGetOwner(NetworkId id, PlayerId& owner) const {
  auto found = FindUniqueByNetworkId(store_.Wrapped(), id, logger_);
  if (!found) {
    // The output is written on failure too, so the caller never reads a stale owner; the return
    // value tells this fallback from an entity the server really owns.
    owner = PlayerId::Server;
    return false;
  }
  owner = store_.Wrapped().Read<MetadataComponent>(*found).Owner();
  return true;
}

}  // namespace multiplayer
