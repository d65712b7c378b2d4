/*
 * Moves one component type between the entity store and the wire. WriteSnapshotJob emits a block
 * of records, taking entities from a filter or from a list. ApplySnapshotJob reads such a block
 * from its count onwards and replaces whole components, while ApplyDeltaJob reads records until
 * the input runs out and changes only components whose owner sent them. Both apply jobs must
 * consume a record even when they drop it, because no record carries its length and the next one
 * starts where it ends.
 */
#include "multiplayer/ReplicationJobs.h"

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/ReplicationMessages.h"
#include "platform/ecs/Query.h"

namespace multiplayer {

using platform::ecs::Entity;

namespace {

// One component's block of a snapshot: its id, the count, then the records `fill` writes (it
// returns how many); a block with no record is taken back whole.
template <class Id, class Fill>
void WriteBlock(const Id& id, platform::io::ByteWriter& writer, Fill&& fill) {
  const std::size_t start = writer.Length();
  id.Write(writer);
  const std::size_t countAt = writer.Length();
  // The count is known only after fill has run, so a zero holds its place until it is patched.
  writer.WriteI32(0);
  const std::uint32_t n = fill();
  if (n == 0) {
    writer.SetLength(start);
  } else {
    writer.PatchU32(countAt, n);
  }
}

}  // namespace

void WriteSnapshotJob::WriteRecord(const void* metadata, const void* value,
                                   platform::io::ByteWriter& writer) const {
  static_cast<const MetadataComponent*>(metadata)->networkId.Write(writer);
  c_.net->serialize(value, writer);
}

void WriteSnapshotJob::Execute(platform::ecs::EntityStore& store,
                               const platform::ecs::QueryFilter* filter,
                               std::optional<Entity> scope,
                               platform::io::ByteWriter& writer) const {
  WriteBlock(c_.id, writer, [&] {
    std::uint32_t n = 0;
    // The scope entity goes first and is not tested against the filter; without the component it
    // gets no record.
    if (scope && store.HasRaw(*scope, c_.type)) {
      WriteRecord(store.ReadRaw(*scope, c_.metadata), store.ReadRaw(*scope, c_.type), writer);
      n = 1;
    }
    // Both types are required, since WriteRecord reads the metadata and the value of every matched
    // row.
    platform::ecs::Signature with;
    with.set(c_.metadata);
    with.set(c_.type);
    const auto plan =
        (filter ? *filter : platform::ecs::QueryFilter{}).Resolve(store.GetSchema(), with);
    platform::ecs::WalkMatching(store, plan, [&](platform::ecs::Archetype& a, std::size_t row) {
      ++n;
      WriteRecord(a.ColumnOf(c_.metadata)->At(row), a.ColumnOf(c_.type)->At(row), writer);
    });
    return n;
  });
}

void WriteSnapshotJob::Execute(platform::ecs::EntityStore& store, std::span<const Entity> entities,
                               std::optional<Entity> scope,
                               platform::io::ByteWriter& writer) const {
  WriteBlock(c_.id, writer, [&] {
    std::uint32_t n = 0;
    const auto write = [&](Entity entity) {
      if (!store.HasRaw(entity, c_.type)) return;
      ++n;
      WriteRecord(store.ReadRaw(entity, c_.metadata), store.ReadRaw(entity, c_.type), writer);
    };
    if (scope) write(*scope);
    for (const Entity entity : entities) write(entity);
    return n;
  });
}

ApplySnapshotJob::ApplySnapshotJob(JobComponent component, INetworkedEntityManager& manager,
                                   platform::logging::Logger logger)
    : c_(std::move(component)),
      manager_(manager),
      logger_(std::move(logger)),
      values_(*c_.storage) {
  // Two rows are needed: row 0 stays at the default, and row 1 is what records are read into.
  values_.PushDefault();
  values_.PushDefault();
}

void ApplySnapshotJob::Execute(platform::io::ByteReader& reader,
                               const SnapshotAdmission* admission) {
  auto& store = manager_.World().Wrapped();
  const std::int32_t count =
      replication::ReadCount(reader, replication::kSnapshotRecordMinimum, "snapshot record");
  // No rows are pushed after construction, so this pointer holds for the whole loop.
  void* scratch = values_.At(1);
  for (std::int32_t i = 0; i < count; ++i) {
    const NetworkId id = NetworkId::Read(reader);
    Entity entity;
    const bool found = manager_.TryGetEntityByNetworkId(id, entity);
    bool accept = found;
    // Without an admission, being found is enough, and the store call below can then add a
    // component the entity lacked.
    if (found && admission != nullptr &&
        (!admission->Admits(entity) || !store.HasRaw(entity, c_.type))) {
      accept = false;
    }
    // Start each record from the default, since the previous one left its values here or was moved
    // out.
    c_.storage->copyAssign(scratch, values_.At(0));
    c_.net->deserialize(scratch, reader);
    if (accept) {
      store.AddOrReplaceMoveRaw(entity, c_.type, scratch);
    } else if (found) {
      logger_.Warning(
          "Snapshot record of {ComponentType} for {NetId} refused: not an entity of this message",
          c_.name, id);
    }
  }
}

ApplyDeltaJob::ApplyDeltaJob(JobComponent component, INetworkedEntityManager& manager,
                             const IPlayerIdProvider& local, bool replaceWhole,
                             platform::logging::Logger logger)
    : c_(std::move(component)),
      manager_(manager),
      local_(local),
      replaceWhole_(replaceWhole),
      logger_(std::move(logger)),
      values_(*c_.storage) {
  values_.PushDefault();
  values_.PushDefault();
}

void ApplyDeltaJob::Execute(platform::io::ByteReader& reader, PlayerId sender) {
  auto& store = manager_.World().Wrapped();
  // There is no count, so fewer bytes than a NetworkId end the loop without an error. With 6-byte
  // ids, 5 leftover bytes are ignored.
  while (reader.Remaining() >= replication::kDeltaRecordMinimum) {
    const NetworkId id = NetworkId::Read(reader);
    Entity entity;
    if (!manager_.TryGetEntityByNetworkId(id, entity)) {
      c_.net->skipDelta(reader);
      continue;
    }
    const PlayerId owner =
        static_cast<const MetadataComponent*>(store.ReadRaw(entity, c_.metadata))->Owner();
    // Ownership comes from the local metadata, not from the message, so a sender cannot change an
    // entity that this peer records as another player's.
    if (owner != sender) {
      c_.net->skipDelta(reader);
      continue;
    }
    void* component = store.TryGetRaw(entity, c_.type);
    if (component == nullptr) {
      c_.net->skipDelta(reader);
      logger_.Warning(
          "Delta of {ComponentType} for {NetId} skipped: the entity has no such component", c_.name,
          id);
      continue;
    }
    // In this mode the delta is applied to a default value, so nothing of the entity's current
    // component is carried over. Otherwise it is applied in place.
    if (replaceWhole_) {
      void* scratch = values_.At(1);
      c_.storage->copyAssign(scratch, values_.At(0));
      c_.net->readDelta(scratch, reader);
      store.AddOrReplaceMoveRaw(entity, c_.type, scratch);
      // Fetch the pointer again, as the earlier one may not refer to the value just stored.
      component = store.TryGetRaw(entity, c_.type);
    } else {
      c_.net->readDelta(component, reader);
    }
    // Owner equals sender by now, so this clears the mask only for deltas that arrive under the
    // local player's own id.
    if (owner == local_.LocalPlayerId()) c_.net->setDirtyMask(component, 0);
  }
}

}  // namespace multiplayer
