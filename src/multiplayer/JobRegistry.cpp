/*
 * Routes replication data to per-type jobs by component number. Construction walks the component
 * registry once and builds a delta reader, a snapshot reader and a snapshot writer for each type.
 * Writing runs the writers one after another into one buffer; applying reads a number byte, looks
 * up the job and lets it consume its own payload from the shared reader.
 */
#include "multiplayer/JobRegistry.h"

#include <algorithm>
#include <stdexcept>

#include "multiplayer/MetadataComponent.h"

namespace multiplayer {

using platform::ecs::Entity;

namespace {
// Sorting and searching must both use this order; comparing the generation too keeps entities that
// share an index apart.
bool EntityLess(const Entity& a, const Entity& b) {
  return a.index != b.index ? a.index < b.index : a.generation < b.generation;
}
}  // namespace

// Borrows the list, which must stay sorted by EntityLess and unchanged for as long as this object
// is used.
class JobRegistry::CreatedAdmission : public SnapshotAdmission {
 public:
  explicit CreatedAdmission(const std::vector<Entity>& sorted) : sorted_(sorted) {}
  bool Admits(Entity entity) const override {
    return std::binary_search(sorted_.begin(), sorted_.end(), entity, EntityLess);
  }

 private:
  const std::vector<Entity>& sorted_;
};

JobRegistry::JobRegistry(const NetworkedComponentRegistry& registry,
                         INetworkedEntityManager& netEntity,
                         const IPlayerIdProvider& playerIdProvider,
                         platform::logging::Logger logger)
    : netEntity_(netEntity), playerIdProvider_(playerIdProvider), logger_(std::move(logger)) {
  // The callback works on this object's members, so it may run only once they are initialised.
  RegisterJobsCallback callback(*this);
  registry.Accept(callback);
}

void JobRegistry::RegisterJobsCallback::AcceptComponent(const ComponentRegistryBase& registry,
                                                        const ComponentEntry& entry) {
  if (entry.net == nullptr) throw std::logic_error(entry.name + " is not a networked component");
  // This cast is unchecked, so the callback must only be run by a NetworkedComponentRegistry.
  const auto& networked = static_cast<const NetworkedComponentRegistry&>(registry);
  const auto found = networked.IdOf(entry.type);
  if (!found) throw std::logic_error(entry.name + " has no networked component number");
  const NetworkedComponentId id = *found;
  jobs_.logger_.Debug("Registering jobs for: {ComponentType} with ID {Id}", entry.name, id.Value());
  // Tested before any table is touched, so a repeated number leaves the first type's jobs in
  // place.
  if (jobs_.deltaReaders_[id.Value()] != nullptr) {
    throw std::invalid_argument("An item with the same key has already been added. Key: " +
                                id.ToString());
  }
  const auto& schema = jobs_.netEntity_.World().Wrapped().GetSchema();
  JobComponent c{
      id,        entry.typeIn(schema), schema.IdOf<MetadataComponent>(), entry.storage, entry.net,
      entry.name};
  jobs_.deltaReaders_[id.Value()] = std::make_unique<ApplyDeltaJob>(
      c, jobs_.netEntity_, jobs_.playerIdProvider_, entry.net->forceSet, jobs_.logger_);
  jobs_.snapshotReaders_[id.Value()] =
      std::make_unique<ApplySnapshotJob>(c, jobs_.netEntity_, jobs_.logger_);
  // Appending in visiting order fixes the order of sections in a snapshot.
  jobs_.snapshotWriters_.push_back(std::make_unique<WriteSnapshotJob>(c));
}

void JobRegistry::WriteSnapshot(platform::ecs::EntityStore& store,
                                const platform::ecs::QueryFilter* filter,
                                platform::io::ByteWriter& writer,
                                std::optional<Entity> scope) const {
  for (const auto& job : snapshotWriters_) job->Execute(store, filter, scope, writer);
}

void JobRegistry::WriteSnapshot(platform::ecs::EntityStore& store, std::span<const Entity> entities,
                                platform::io::ByteWriter& writer,
                                std::optional<Entity> scope) const {
  for (const auto& job : snapshotWriters_) job->Execute(store, entities, scope, writer);
}

void JobRegistry::ApplyDelta(platform::io::ByteReader& reader, PlayerId sender) {
  const std::uint8_t id = reader.ReadU8();
  auto& job = deltaReaders_[id];
  if (job == nullptr) {
    logger_.Error("No reader job registered for component ID: {Id}", id);
    // Without a job the record's length is unknown, so the rest stays unread.
    return;
  }
  job->Execute(reader, sender);
}

void JobRegistry::ApplySections(platform::io::ByteReader& reader,
                                const SnapshotAdmission* admission) {
  while (!reader.AtEnd()) {
    const std::uint8_t id = reader.ReadU8();
    auto& job = snapshotReaders_[id];
    if (job == nullptr) {
      logger_.Error("No snapshot reader job registered for component ID: {Id}", id);
      // The next section cannot be located either; sections already applied stay applied.
      break;
    }
    job->Execute(reader, admission);
  }
  // Runs after an early break or an empty body too, but not when a job throws.
  if (afterSnapshot_) afterSnapshot_();
}

void JobRegistry::ApplySnapshot(platform::io::ByteReader& reader) {
  ApplySections(reader, nullptr);
}

void JobRegistry::ApplySnapshot(platform::io::ByteReader& reader, std::span<const Entity> created) {
  admitted_.assign(created.begin(), created.end());
  // Admits does a binary search, which needs sorted input; the copy leaves the caller's order
  // alone.
  std::sort(admitted_.begin(), admitted_.end(), EntityLess);
  CreatedAdmission admission(admitted_);
  ApplySections(reader, &admission);
}

}  // namespace multiplayer
