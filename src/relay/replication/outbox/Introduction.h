#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/ecs/Entity.h"

namespace relay {

// Entities ordered by handle, as the outbox keeps a stream's.
bool HandleLess(platform::ecs::Entity a, platform::ecs::Entity b);

// What brings a recipient entities it does not know yet: a snapshot (whole or in parts) or an
// entity-created message. Until the recipient's reliable channel has delivered what brought an
// entity, an unreliable record about it would reach the recipient first and be skipped there
// (the entity is unknown to it), and what introduces the entity then brings an older state. So
// such a record is left out and the kind of component it was about noted; once the
// introduction has arrived, the entity's current state of those components follows it. What is
// noted is one word per entity, so it is bounded by the entities, not by the update rate.
class Introduction {
 public:
  using EntityList = std::shared_ptr<const std::vector<platform::ecs::Entity>>;
  using Due = std::vector<std::pair<platform::ecs::Entity, std::uint64_t>>;

  // What introduces the listed entities (a stream, an entity-created message).
  Introduction(platform::ecs::Entity scope, EntityList entities)
      : scope_(scope), entities_(std::move(entities)), held_(OwnCost()) {}
  // What introduces every entity of the scope the recipient had no other way to know (a whole
  // snapshot): until it arrives, every unreliable record of a message of that scope waits. No
  // list of the entities is made; what is noted is kept per entity noted.
  explicit Introduction(platform::ecs::Entity scope) : scope_(scope), held_(OwnCost()) {}

  // Made anew for `scope` and `entities` (none: a whole scope's), as the constructors do, from
  // one that was Cleared.
  void Reuse(platform::ecs::Entity scope, EntityList entities);
  // Gives back the entity list and what the notes and marks hold, ready to be reused.
  void Clear();

  platform::ecs::Entity Scope() const { return scope_; }
  // The listed entities (1 for a whole scope's).
  std::size_t Size() const { return entities_ ? entities_->size() : 1; }
  // Entities before `end` left in what the peer was handed when its ReliableOrdered count was
  // `queued` (SendRoom::orderedQueued right after).
  void Handed(std::size_t end, std::uint64_t queued);
  // The recipient has everything up to `delivered` (SendRoom::orderedDelivered; none: no peer
  // budget to tell, taken as arrived). Appends each entity that arrived with components noted,
  // and those components.
  void Arrived(std::optional<std::uint64_t> delivered, Due& due);
  // Nothing handed is still on its way.
  bool Settled() const { return marks_.Empty(); }
  // Whether what introduces the entities still waits in the outbox's queue (so more of it is
  // to be handed).
  bool InQueue() const { return inQueue_; }
  void SetInQueue(bool inQueue) { inQueue_ = inQueue; }
  // Whether the entity, of a message of `scope`, has yet to arrive.
  bool Awaits(platform::ecs::Entity entity, platform::ecs::Entity scope) const;
  // The same; if so, notes `components` for it (see Bit). Adds the bytes the note newly holds
  // (a listed introduction's table of notes is made at the first one) to `newlyHeld`.
  bool AwaitsArrival(platform::ecs::Entity entity, platform::ecs::Entity scope,
                     std::uint64_t components, std::size_t& newlyHeld);
  // The entities in [from, to) left in a part written from the world as it was then: what was
  // noted for them before is in it.
  void Written(std::size_t from, std::size_t to);
  // What it holds: itself (OwnCost) and its notes, counted as they are made and given back
  // when the introduction goes. A recipient that acknowledges nothing gathers one for each
  // creation sent to it, so they count against what may be held for it.
  std::size_t HeldBytes() const { return held_; }
  // What an introduction costs before any note: itself and its shared pointer's block.
  static std::size_t OwnCost();
  // What one note of a whole scope's introduction costs: its entry in the table.
  static constexpr std::size_t kNoteCost = 48;

  // The note bit of a component: one each for the first 63 numbers, the last for all others.
  static std::uint64_t Bit(multiplayer::NetworkedComponentId id) {
    return std::uint64_t{1} << std::min<unsigned>(id.Value(), 63);
  }

 private:
  struct Mark {
    std::size_t end = 0;
    std::uint64_t queued = 0;
  };
  // Marks in the order they were handed. A message is handed whole, once: its one mark lives
  // in place, so that following a creation to every recipient allocates nothing for them.
  class Marks {
   public:
    bool Empty() const { return !hasFirst_ && head_ == more_.size(); }
    const Mark& Front() const { return hasFirst_ ? first_ : more_[head_]; }
    Mark* Back();
    void Push(const Mark& mark);
    void Pop();
    // Empty, holding nothing.
    void Clear();

   private:
    Mark first_;
    bool hasFirst_ = false;
    std::vector<Mark> more_;
    std::size_t head_ = 0;
  };

  platform::ecs::Entity scope_;
  EntityList entities_;
  std::size_t delivered_ = 0;
  Marks marks_;
  bool inQueue_ = false;
  // Per entity, the components whose unreliable records were left out; empty until one is.
  std::vector<std::uint64_t> leftOut_;
  // The same for a whole scope's, by entity (index and generation).
  std::unordered_map<std::uint64_t, std::uint64_t> noted_;
  std::size_t held_ = 0;
};

}  // namespace relay
