#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/Query.h"
#include "platform/transport/NetPeer.h"

namespace relay {

// Snapshots that leave in parts, as each recipient's queue drains: per recipient and scope,
// the entities the snapshot covers and how far it has gone. A mass creation too large for a
// recipient's queue leaves the same way, as entity-created messages of some of its entities
// each (a stream of its own beside the scope's snapshot). The other replication systems ask
// it whether a recipient has an entity yet, so that nothing about an entity reaches a
// recipient before the entity does. Relay thread only, like the world.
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
    // Entity-created messages (of entities the recipient was not sent whole) rather than
    // snapshot messages; never led by the scope entity, and no empty part is sent.
    bool created = false;
  };

  bool Empty() const { return streams_.empty(); }
  std::size_t Count() const { return streams_.size(); }

  // A snapshot stream the recipient already has of that scope is replaced: the new snapshot
  // covers it. A created stream is joined to the one it already has: both sets of entities
  // still have to leave.
  void Start(Stream stream);
  // Null when the recipient has no stream of that scope and kind.
  Stream* Find(multiplayer::PlayerId recipient, platform::ecs::Entity scope, bool created = false);
  const Stream* Find(multiplayer::PlayerId recipient, platform::ecs::Entity scope,
                     bool created = false) const;
  // Whether the recipient has any stream of that scope.
  bool Covers(multiplayer::PlayerId recipient, platform::ecs::Entity scope) const;
  // Whether the recipient still waits for the entity in a stream of the scope (null: the
  // global one): false once the entity's part left, and for every entity no stream covers
  // (those reach it by their own messages).
  bool Awaits(multiplayer::PlayerId recipient, platform::ecs::Entity scope,
              platform::ecs::Entity entity) const;
  bool Awaits(const Stream& stream, platform::ecs::Entity entity) const;

  void Finish(multiplayer::PlayerId recipient, platform::ecs::Entity scope, bool created = false);
  // Every stream to the recipient; with `keepGlobal`, all but the global one.
  void DropRecipient(multiplayer::PlayerId recipient, bool keepGlobal);
  // Every stream of the scope, whoever receives it.
  void DropScope(platform::ecs::Entity scope);

  // A finished stream's place takes the last stream, and a started one goes last, so a walk
  // that finishes the stream at its index looks at that index again; walkers take indexes,
  // not iterators.
  std::vector<Stream>& All() { return streams_; }

 private:
  struct Key {
    multiplayer::PlayerId recipient;
    platform::ecs::Entity scope;
    bool created = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  static Key KeyOf(const Stream& s) { return {s.recipient, s.scope, s.created}; }
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return (std::hash<platform::ecs::Entity>{}(k.scope) * 31 + k.recipient.Value()) * 2 +
             (k.created ? 1 : 0);
    }
  };
  void Reindex();

  std::vector<Stream> streams_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;
};

// Entities ordered by handle, as SnapshotStreams keeps them.
bool HandleLess(platform::ecs::Entity a, platform::ecs::Entity b);

// The entities of a query (those with metadata), ordered by handle: a stream's list.
SnapshotStreams::EntityList StreamEntities(platform::ecs::Query& query);

// Whether a reliable message of `length` bytes may be queued whole for a recipient with this
// room (none: no peer, or no budget, and the send takes it): it fits, and half the bound
// stays for the recipient's other traffic.
bool LeavesWhole(const std::optional<platform::transport::SendRoom>& room, std::size_t length);

}  // namespace relay
