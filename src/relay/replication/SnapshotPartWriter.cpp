/*
 * Builds one message of a snapshot or creation stream in a reused buffer: header, entity count,
 * the metadata of each entity, then the component data from the job registry. The result is
 * remembered by its inputs, so a repeated request returns the stored end and leaves the buffer as
 * it is.
 */
#include "relay/replication/SnapshotPartWriter.h"

#include <optional>

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/RelayMessageCode.h"
#include "multiplayer/ReplicationMessages.h"

namespace relay {

using multiplayer::MetadataComponent;
using platform::ecs::Entity;

std::size_t SnapshotPartWriter::Write(const Stream& stream, std::size_t maxEntities,
                                      platform::ecs::EntityStore& store,
                                      multiplayer::JobRegistry& jobs) {
  const auto& list = *stream.entities;
  if (last_.entities == &list && last_.next == stream.next && last_.maxEntities == maxEntities &&
      last_.scope == stream.scope && last_.created == stream.created) {
    return last_.end;
  }
  entities_.clear();
  std::size_t end = stream.next;
  // Dead entities advance the place but do not count towards the limit. With a limit of 2 and a
  // list of A, dead B, C, D, the part holds A and C, and the returned place is 3.
  while (end < list.size() && entities_.size() < maxEntities) {
    const Entity entity = list[end++];
    if (store.IsAlive(entity)) entities_.push_back(entity);
  }
  writer_.Reset();
  const multiplayer::NetworkId scopeId = stream.scope.IsNull()
                                             ? multiplayer::replication::kGlobalScope
                                             : store.Read<MetadataComponent>(stream.scope).Id();
  multiplayer::replication::WriteEntityMessageHeader(
      writer_,
      stream.created ? multiplayer::RelayMessageCode::EcsCreateEntity
                     : multiplayer::RelayMessageCode::EcsSnapshot,
      scopeId);
  const bool lead = stream.leadWithScope;
  // The leading scope entity is counted here but comes on top of maxEntities.
  writer_.WriteI32(static_cast<std::int32_t>(entities_.size() + (lead ? 1 : 0)));
  if (lead) store.Read<MetadataComponent>(stream.scope).Write(writer_);
  for (const Entity entity : entities_) store.Read<MetadataComponent>(entity).Write(writer_);
  jobs.WriteSnapshot(store, entities_, writer_,
                     lead ? std::optional<Entity>(stream.scope) : std::nullopt);
  last_ = {&list, stream.next, maxEntities, end, stream.scope, stream.created};
  empty_ = entities_.empty() && !lead;
  return end;
}

}  // namespace relay
