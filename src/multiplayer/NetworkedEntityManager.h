#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "multiplayer/FunctionRef.h"
#include "multiplayer/Ids.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/PlayerIdProvider.h"
#include "multiplayer/Store.h"
#include "platform/ecs/CommandBuffer.h"
#include "platform/ecs/Entity.h"
#include "platform/logging/Logger.h"

namespace multiplayer {

using EntityDeleteHandler = std::function<void(platform::ecs::Entity, NetworkId)>;

struct CreatedEntity {
  platform::ecs::Entity entity;
  NetworkId networkId;
};

class INetworkedEntityManager {
 public:
  using SubscriptionId = std::uint64_t;
  virtual ~INetworkedEntityManager() = default;

  virtual Store& World() const = 0;
  virtual CreatedEntity CreateNetworkedEntity(
      ArchetypeId archetype, ConfigureCallback build = {},
      std::optional<platform::ecs::Entity> scope = std::nullopt,
      std::optional<PlayerId> owner = std::nullopt) = 0;
  virtual platform::ecs::Entity CreateRemoteNetworkedEntity(
      const MetadataComponent& metadata,
      std::optional<platform::ecs::Entity> scope = std::nullopt) = 0;
  virtual bool TryGetEntityByNetworkId(NetworkId id, platform::ecs::Entity& entity) = 0;
  virtual void DeleteEntitiesInScope(platform::ecs::Entity scope) = 0;
  virtual SubscriptionId SubscribeEntityDelete(EntityDeleteHandler handler) = 0;
  virtual void UnsubscribeEntityDelete(SubscriptionId id) = 0;
};

// Gives locally created networked entities their NetworkId, creates the
// entities other peers announce, finds entities by NetworkId, deletes whole
// scopes and tells its subscribers about every networked entity deleted.
// Relay thread only.
class NetworkedEntityManager : public INetworkedEntityManager {
 public:
  NetworkedEntityManager(Store& world, const IPlayerIdProvider& playerIdProvider,
                         platform::logging::Logger logger);
  ~NetworkedEntityManager() override;
  NetworkedEntityManager(const NetworkedEntityManager&) = delete;
  NetworkedEntityManager& operator=(const NetworkedEntityManager&) = delete;

  Store& World() const override { return world_; }
  // Throws std::overflow_error once every positive sequence number is used.
  CreatedEntity CreateNetworkedEntity(ArchetypeId archetype, ConfigureCallback build = {},
                                      std::optional<platform::ecs::Entity> scope = std::nullopt,
                                      std::optional<PlayerId> owner = std::nullopt) override;
  platform::ecs::Entity CreateRemoteNetworkedEntity(
      const MetadataComponent& metadata,
      std::optional<platform::ecs::Entity> scope = std::nullopt) override;
  bool TryGetEntityByNetworkId(NetworkId id, platform::ecs::Entity& entity) override;
  void DeleteEntitiesInScope(platform::ecs::Entity scope) override;
  SubscriptionId SubscribeEntityDelete(EntityDeleteHandler handler) override;
  void UnsubscribeEntityDelete(SubscriptionId id) override;
  // Unsubscribes from the world's deletion event (also done by the destructor).
  void Dispose();

  std::int32_t LastSequence() const { return lastSequence_; }
  std::int32_t DeleteSuppression() const { return deleteSuppression_; }

 protected:
  std::int32_t lastSequence_ = 0;

 private:
  void OnWorldDeleting(platform::ecs::Entity entity);

  Store& world_;
  const IPlayerIdProvider& playerIdProvider_;
  platform::logging::Logger logger_;
  std::int32_t deleteSuppression_ = 0;
  platform::ecs::CommandBuffer buffer_;
  std::optional<platform::ecs::EntityStore::SubscriptionId> worldSubscription_;
  std::vector<std::pair<SubscriptionId, EntityDeleteHandler>> handlers_;
  // Depth of the delete event now running; entries are only emptied meanwhile.
  int raising_ = 0;
  // An unsubscribe emptied an entry while the event ran: the outermost event's end removes
  // the empty entries (only then, so a deletion costs no sweep of the whole list).
  bool emptiedDuringEvent_ = false;
  SubscriptionId nextHandler_ = 1;
};

// Looks the owner of a networked entity up for the relay's routing.
class NetworkedOwnershipManager {
 public:
  NetworkedOwnershipManager(Store& store, platform::logging::Logger logger);
  // True when exactly one entity carries the id; owner is PlayerId.Server otherwise.
  bool TryGetOwner(NetworkId id, PlayerId& owner) const;

 private:
  Store& store_;
  platform::logging::Logger logger_;
};

// The one entity carrying `id`: none when there is none or (logged at Error)
// when there are several.
std::optional<platform::ecs::Entity> FindUniqueByNetworkId(platform::ecs::EntityStore& store,
                                                           NetworkId id,
                                                           const platform::logging::Logger& logger);

}  // namespace multiplayer
