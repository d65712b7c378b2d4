/*
 * Tracks, per recipient, scope and kind, which entities are still to be sent in parts. Streams sit
 * in a dense vector, and index_ maps each key to a position in it, so whatever moves a stream must
 * also correct the index. Entity lists are sorted by handle, which lets Start merge them and
 * Awaits search them. A stream's next marks the boundary: entities before it have been dealt with,
 * those from it on are still awaited.
 */
#include "relay/replication/SnapshotStreams.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "multiplayer/MetadataComponent.h"

namespace relay {

using multiplayer::PlayerId;
using platform::ecs::Entity;

// Orders by index, then generation, so (3,1) comes before (3,2) and both before (4,0). The sort,
// merge and binary search must all use this same order.
bool HandleLess(Entity a, Entity b) {
  return std::tie(a.index, a.generation) < std::tie(b.index, b.generation);
}

SnapshotStreams::EntityList StreamEntities(platform::ecs::Query& query) {
  auto entities = std::make_shared<std::vector<Entity>>();
  entities->reserve(query.Count());
  query.ForEach<const multiplayer::MetadataComponent>(
      [&](Entity entity, const multiplayer::MetadataComponent&) { entities->push_back(entity); });
  std::sort(entities->begin(), entities->end(), HandleLess);
  return entities;
}

// Without a known room the message counts as fitting. Otherwise its cost must fit the room and
// keep the queue within half its limit: with a limit of 1000 and 300 queued, a cost of 200 passes
// and 201 does not.
bool LeavesWhole(const std::optional<platform::transport::SendRoom>& room, std::size_t length) {
  if (!room) return true;
  const std::size_t cost = platform::transport::NetPeer::QueuedCost(
      length, platform::transport::DeliveryMethod::ReliableOrdered);
  return cost <= room->room && room->queued + cost <= room->limit / 2;
}

// Keeps at most one stream per key. A new snapshot replaces an unfinished one, while a new
// creation is joined with what the old one has left.
void SnapshotStreams::Start(Stream stream) {
  const Key key = KeyOf(stream);
  if (auto it = index_.find(key); it != index_.end()) {
    Stream& existing = streams_[it->second];
    if (stream.created) {
      // What is left of the earlier creation and the new one, in one ordered list.
      const auto& left = *existing.entities;
      auto joined = std::make_shared<std::vector<Entity>>();
      // With 10 entities, next at 6 and 3 new ones, room is made for 4 + 3 = 7.
      joined->reserve(left.size() - existing.next + stream.entities->size());
      std::merge(left.begin() + static_cast<std::ptrdiff_t>(existing.next), left.end(),
                 stream.entities->begin(), stream.entities->end(), std::back_inserter(*joined),
                 HandleLess);
      stream.entities = std::move(joined);
      stream.next = 0;
    }
    existing = std::move(stream);
    return;
  }
  index_.emplace(key, streams_.size());
  streams_.push_back(std::move(stream));
}

SnapshotStreams::Stream* SnapshotStreams::Find(PlayerId recipient, Entity scope, bool created) {
  auto it = index_.find(Key{recipient, scope, created});
  return it == index_.end() ? nullptr : &streams_[it->second];
}

const SnapshotStreams::Stream* SnapshotStreams::Find(PlayerId recipient, Entity scope,
                                                     bool created) const {
  auto it = index_.find(Key{recipient, scope, created});
  return it == index_.end() ? nullptr : &streams_[it->second];
}

bool SnapshotStreams::Covers(PlayerId recipient, Entity scope) const {
  return !streams_.empty() &&
         (Find(recipient, scope, false) != nullptr || Find(recipient, scope, true) != nullptr);
}

// Searches only from next on, so an entity already passed is not awaited.
bool SnapshotStreams::Awaits(const Stream& stream, Entity entity) const {
  const auto& list = *stream.entities;
  const auto from = list.begin() + static_cast<std::ptrdiff_t>(stream.next);
  return std::binary_search(from, list.end(), entity, HandleLess);
}

bool SnapshotStreams::Awaits(PlayerId recipient, Entity scope, Entity entity) const {
  if (streams_.empty()) return false;
  for (const bool created : {false, true}) {
    const Stream* stream = Find(recipient, scope, created);
    if (stream != nullptr && Awaits(*stream, entity)) return true;
  }
  return false;
}

void SnapshotStreams::Finish(PlayerId recipient, Entity scope, bool created) {
  auto it = index_.find(Key{recipient, scope, created});
  if (it == index_.end()) return;
  const std::size_t at = it->second;
  index_.erase(it);
  // Fills the gap with the last stream and corrects its index: finishing the first of three moves
  // the third to position 0. If the finished stream is itself the last, this is skipped, since it
  // would put the erased key back.
  if (at + 1 != streams_.size()) {
    streams_[at] = std::move(streams_.back());
    index_[KeyOf(streams_[at])] = at;
  }
  streams_.pop_back();
}

// With keepGlobal, the recipient's streams without a scope entity survive.
void SnapshotStreams::DropRecipient(PlayerId recipient, bool keepGlobal) {
  if (streams_.empty()) return;
  std::erase_if(streams_, [&](const Stream& s) {
    return s.recipient == recipient && !(keepGlobal && s.scope.IsNull());
  });
  Reindex();
}

void SnapshotStreams::DropScope(Entity scope) {
  if (streams_.empty()) return;
  std::erase_if(streams_, [&](const Stream& s) { return s.scope == scope; });
  Reindex();
}

// Erasing shifts the positions of later streams, so the whole index is rebuilt.
void SnapshotStreams::Reindex() {
  index_.clear();
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    index_.emplace(KeyOf(streams_[i]), i);
  }
}

}  // namespace relay
