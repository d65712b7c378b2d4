#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "multiplayer/NetworkedComponentRegistry.h"
#include "multiplayer/NetworkedEntityManager.h"
#include "multiplayer/PlayerIdProvider.h"
#include "multiplayer/ReplicationJobs.h"
#include "platform/ecs/QueryFilter.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"

namespace multiplayer {

// Per networked component number, the jobs that write snapshot sections and
// apply received snapshot sections and delta records. Tables are indexed by
// component number; walking them walks the types in registration order.
class JobRegistry {
 public:
  JobRegistry(const NetworkedComponentRegistry& registry, INetworkedEntityManager& netEntity,
              const IPlayerIdProvider& playerIdProvider, platform::logging::Logger logger);

  // Appends the snapshot body of the entities matching the filter (and of the
  // scope entity, whose records lead their sections).
  void WriteSnapshot(platform::ecs::EntityStore& store, const platform::ecs::QueryFilter* filter,
                     platform::io::ByteWriter& writer,
                     std::optional<platform::ecs::Entity> scope) const;
  // The same for the listed entities (all alive), which a snapshot sent in parts covers.
  void WriteSnapshot(platform::ecs::EntityStore& store,
                     std::span<const platform::ecs::Entity> entities,
                     platform::io::ByteWriter& writer,
                     std::optional<platform::ecs::Entity> scope) const;
  // Reader just after the code of an EcsDelta message.
  void ApplyDelta(platform::io::ByteReader& reader, PlayerId sender);
  // Reader at the start of a snapshot body; applies to any entity found.
  void ApplySnapshot(platform::io::ByteReader& reader);
  // For the snapshot body of a client's entity-created message: records are
  // applied only to `created` (the entities that message created) and only
  // for types their archetypes already carry; other records are dropped.
  void ApplySnapshot(platform::io::ByteReader& reader,
                     std::span<const platform::ecs::Entity> created);
  void SetAfterSnapshot(std::function<void()> callback) { afterSnapshot_ = std::move(callback); }

  bool HasJobs(NetworkedComponentId id) const { return deltaReaders_[id.Value()] != nullptr; }

  class RegisterJobsCallback : public IComponentRegistryCallback {
   public:
    explicit RegisterJobsCallback(JobRegistry& jobs) : jobs_(jobs) {}
    void AcceptComponent(const ComponentRegistryBase& registry,
                         const ComponentEntry& entry) override;

   private:
    JobRegistry& jobs_;
  };

 private:
  class CreatedAdmission;
  void ApplySections(platform::io::ByteReader& reader, const SnapshotAdmission* admission);

  INetworkedEntityManager& netEntity_;
  const IPlayerIdProvider& playerIdProvider_;
  platform::logging::Logger logger_;
  std::array<std::unique_ptr<ApplyDeltaJob>, kMaxNetworkedComponentTypes> deltaReaders_;
  std::array<std::unique_ptr<ApplySnapshotJob>, kMaxNetworkedComponentTypes> snapshotReaders_;
  std::vector<std::unique_ptr<WriteSnapshotJob>> snapshotWriters_;  // ascending component number
  std::vector<platform::ecs::Entity> admitted_;
  std::function<void()> afterSnapshot_;
};

}  // namespace multiplayer
