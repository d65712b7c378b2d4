#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/ecs/Entity.h"

namespace relay {

// Snapshots that leave in parts, as each recipient's queue drains: per recipient and scope,
// the entities the snapshot covers and how far it has gone. The other replication systems
// ask it whether a recipient has an entity yet, so that nothing about an entity reaches a
// newcomer before the entity does. Relay thread only, like the world.
class SnapshotStreams {
 public:
  // The entities of one snapshot, ordered by handle; shared by the recipients it was taken
  // for at once.
  using EntityList = std::shared_ptr<const std::vector<platform::ecs::Entity>>;

  struct Stream {
    multiplayer::PlayerId recipient;
    // The scope entity of the snapshot's context; null for the global one.
    platform::ecs::Entity scope;
    // Every part starts with the scope entity (an area's snapshot).
    bool leadWithScope = false;
    EntityList entities;
    // Entities before this one have been sent (or were gone by then).
    std::size_t next = 0;
    // A snapshot is sent even when it covers nothing (its first part then holds no entity
    // but the scope's).
    bool started = false;
  };

  bool Empty() const { return streams_.empty(); }
  std::size_t Count() const { return streams_.size(); }

  // A stream the recipient already has of that scope is replaced: the new snapshot covers it.
  void Start(Stream stream);
  // Null when the recipient has no stream of that scope.
  Stream* Find(multiplayer::PlayerId recipient, platform::ecs::Entity scope);
  const Stream* Find(multiplayer::PlayerId recipient, platform::ecs::Entity scope) const;
  // Whether the recipient still waits for the entity in its snapshot of the scope (null: the
  // global one): false once the entity's part left, and for every entity the snapshot does
  // not cover (those reach it by their own messages).
  bool Awaits(multiplayer::PlayerId recipient, platform::ecs::Entity scope,
              platform::ecs::Entity entity) const;
  bool Awaits(const Stream& stream, platform::ecs::Entity entity) const;

  void Finish(multiplayer::PlayerId recipient, platform::ecs::Entity scope);
  // Every stream to the recipient; with `keepGlobal`, all but the global one.
  void DropRecipient(multiplayer::PlayerId recipient, bool keepGlobal);
  // Every stream of the scope, whoever receives it.
  void DropScope(platform::ecs::Entity scope);

  // In start order; a stream started or finished while walking is seen or skipped as the
  // walk's index says, so walkers take indexes, not iterators.
  std::vector<Stream>& All() { return streams_; }

 private:
  struct Key {
    multiplayer::PlayerId recipient;
    platform::ecs::Entity scope;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<platform::ecs::Entity>{}(k.scope) * 31 + k.recipient.Value();
    }
  };
  void Reindex();

  std::vector<Stream> streams_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;
};

// Entities ordered by handle, as SnapshotStreams keeps them.
bool HandleLess(platform::ecs::Entity a, platform::ecs::Entity b);

}  // namespace relay
