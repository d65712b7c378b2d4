#pragma once

#include <optional>
#include <span>

#include "multiplayer/ComponentRegistry.h"
#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedComponent.h"
#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/PlayerIdProvider.h"
#include "platform/ecs/Column.h"
#include "platform/ecs/EntityStore.h"
#include "platform/ecs/QueryFilter.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"

// One component type's share of snapshot writing and snapshot and delta
// application, driven through the type's operation table.
namespace multiplayer {

// What one type's jobs need to know of it.
struct JobComponent {
  NetworkedComponentId id;
  platform::ecs::ComponentTypeId type = 0;      // the type in the world's schema
  platform::ecs::ComponentTypeId metadata = 0;  // MetadataComponent in the world's schema
  const platform::ecs::ComponentOps* storage = nullptr;
  const NetworkedComponentOps* net = nullptr;
  std::string name;
};

// Writes the snapshot section of one type: component number, count, then
// (NetworkId, snapshot form) per entity; nothing at all when no entity
// matches.
class WriteSnapshotJob {
 public:
  explicit WriteSnapshotJob(JobComponent component) : c_(std::move(component)) {}
  void Execute(platform::ecs::EntityStore& store, const platform::ecs::QueryFilter* filter,
               std::optional<platform::ecs::Entity> scope, platform::io::ByteWriter& writer) const;
  // The section of the listed entities (all alive), in list order, after the scope entity.
  void Execute(platform::ecs::EntityStore& store, std::span<const platform::ecs::Entity> entities,
               std::optional<platform::ecs::Entity> scope, platform::io::ByteWriter& writer) const;

 private:
  // One entity's record: its NetworkId (from its metadata), then the component's value.
  void WriteRecord(const void* metadata, const void* value, platform::io::ByteWriter& writer) const;

  JobComponent c_;
};

// Decides which entities a snapshot section may change.
class SnapshotAdmission {
 public:
  virtual ~SnapshotAdmission() = default;
  virtual bool Admits(platform::ecs::Entity entity) const = 0;
};

// Applies one received snapshot section: each record found replaces the
// entity's component with one read into an all-zero value.
class ApplySnapshotJob {
 public:
  ApplySnapshotJob(JobComponent component, INetworkedEntityManager& manager,
                   platform::logging::Logger logger);
  // With an admission, a record for an entity it does not admit, or for an
  // entity whose archetype lacks the type, is read and dropped (logged).
  void Execute(platform::io::ByteReader& reader, const SnapshotAdmission* admission = nullptr);

 private:
  JobComponent c_;
  INetworkedEntityManager& manager_;
  platform::logging::Logger logger_;
  platform::ecs::Column values_;  // [0] the all-zero value, [1] scratch
};

// Applies the delta records of one type: only records from the entity's
// owner change it; unknown entities, other owners and entities without the
// component are skipped by the record's mask.
class ApplyDeltaJob {
 public:
  ApplyDeltaJob(JobComponent component, INetworkedEntityManager& manager,
                const IPlayerIdProvider& local, bool replaceWhole,
                platform::logging::Logger logger);
  void Execute(platform::io::ByteReader& reader, PlayerId sender);

 private:
  JobComponent c_;
  INetworkedEntityManager& manager_;
  const IPlayerIdProvider& local_;
  bool replaceWhole_;
  platform::logging::Logger logger_;
  platform::ecs::Column values_;  // [0] the all-zero value, [1] scratch
};

}  // namespace multiplayer
