#include "relay/replication/SnapshotStreams.h"

#include <algorithm>
#include <tuple>

namespace relay {

using multiplayer::PlayerId;
using platform::ecs::Entity;

bool HandleLess(Entity a, Entity b) {
  return std::tie(a.index, a.generation) < std::tie(b.index, b.generation);
}

void SnapshotStreams::Start(Stream stream) {
  const Key key{stream.recipient, stream.scope};
  if (auto it = index_.find(key); it != index_.end()) {
    streams_[it->second] = std::move(stream);
    return;
  }
  index_.emplace(key, streams_.size());
  streams_.push_back(std::move(stream));
}

SnapshotStreams::Stream* SnapshotStreams::Find(PlayerId recipient, Entity scope) {
  auto it = index_.find(Key{recipient, scope});
  return it == index_.end() ? nullptr : &streams_[it->second];
}

const SnapshotStreams::Stream* SnapshotStreams::Find(PlayerId recipient, Entity scope) const {
  auto it = index_.find(Key{recipient, scope});
  return it == index_.end() ? nullptr : &streams_[it->second];
}

bool SnapshotStreams::Awaits(const Stream& stream, Entity entity) const {
  const auto& list = *stream.entities;
  const auto from = list.begin() + static_cast<std::ptrdiff_t>(stream.next);
  return std::binary_search(from, list.end(), entity, HandleLess);
}

bool SnapshotStreams::Awaits(PlayerId recipient, Entity scope, Entity entity) const {
  if (streams_.empty()) return false;
  const Stream* stream = Find(recipient, scope);
  return stream != nullptr && Awaits(*stream, entity);
}

void SnapshotStreams::Finish(PlayerId recipient, Entity scope) {
  auto it = index_.find(Key{recipient, scope});
  if (it == index_.end()) return;
  const std::size_t at = it->second;
  index_.erase(it);
  if (at + 1 != streams_.size()) {
    streams_[at] = std::move(streams_.back());
    index_[Key{streams_[at].recipient, streams_[at].scope}] = at;
  }
  streams_.pop_back();
}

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

void SnapshotStreams::Reindex() {
  index_.clear();
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    index_.emplace(Key{streams_[i].recipient, streams_[i].scope}, i);
  }
}

}  // namespace relay
