#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/ecs/Entity.h"

namespace platform::ecs {

// The entities whose component of one type may have changed since its reader last took them:
// the store lists an entity once at every access that can write the component (Get, TryGet, a
// walk's non-const value, an add or replace, a creation with it). A reader that walks these
// instead of every entity pays for the changed ones only. Entities deleted meanwhile stay
// listed; the reader skips them.
class ChangeLog {
 public:
  void Note(Entity entity) {
    if (entity.index >= marks_.size()) marks_.resize(entity.index + 1);
    Entity& mark = marks_[entity.index];
    if (mark == entity) return;
    mark = entity;
    entries_.push_back(entity);
  }

  std::span<const Entity> Entries() const { return entries_; }

  // Keeps the entities for which keep(entity) holds, in their order, and forgets the others.
  template <class Keep>
  void Retain(Keep&& keep) {
    std::size_t kept = 0;
    for (const Entity entity : entries_) {
      if (keep(entity)) {
        entries_[kept++] = entity;
      } else {
        marks_[entity.index] = kNullEntity;
      }
    }
    entries_.resize(kept);
  }

 private:
  // By entity index: the entity listed for that slot, so that a slot's next entity is listed
  // anew.
  std::vector<Entity> marks_;
  std::vector<Entity> entries_;
};

}  // namespace platform::ecs
