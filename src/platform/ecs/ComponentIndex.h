#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/ecs/ComponentType.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/Limits.h"

namespace platform::ecs {

// One entity under an index key, with its creation number so that lookups
// yield entities in creation order.
struct IndexEntry {
  Entity entity;
  std::uint64_t sequence = 0;
};

// Reads the current value of the indexed component of a live entity; null when
// the entity no longer carries it.
using IndexFetch = const void* (*)(void* context, Entity entity, ComponentTypeId type);

// A value index over one component type: key extracted from the component ->
// the entities carrying it. Components may be changed in place through the
// store; the store then marks the entity, and the index re-reads marked
// entities before its next lookup.
class IndexBase {
 public:
  virtual ~IndexBase() = default;

  virtual TypeKey KeyType() const = 0;
  virtual void Insert(Entity entity, std::uint64_t sequence, const void* component) = 0;
  virtual void Erase(Entity entity) = 0;
  virtual void MarkChanged(Entity entity) = 0;
  // `key` points at a value of the index's key type.
  virtual std::span<const IndexEntry> Lookup(const void* key) = 0;
  // Keys that have a bucket (for diagnostics and tests).
  virtual std::size_t KeyCount() const = 0;

  // While frozen (a walk is reading a bucket), lookups do not re-read changed
  // entities, so the bucket being walked does not move.
  void Freeze() { ++frozen_; }
  void Thaw() {
    if (--frozen_ == 0) Settle();
  }

  void Bind(IndexFetch fetch, void* context, ComponentTypeId type) {
    fetch_ = fetch;
    context_ = context;
    type_ = type;
  }

 protected:
  // Runs once no walk holds a bucket any more.
  virtual void Settle() {}

  IndexFetch fetch_ = nullptr;
  void* context_ = nullptr;
  ComponentTypeId type_ = 0;
  int frozen_ = 0;
};

template <class T, class K>
class ValueIndex final : public IndexBase {
 public:
  using KeyFn = K (*)(const T&);

  explicit ValueIndex(KeyFn key) : key_(key) {}

  TypeKey KeyType() const override { return TypeKeyOf<K>(); }

  void Insert(Entity entity, std::uint64_t sequence, const void* component) override {
    Slot& slot = SlotOf(entity);
    K key = key_(*static_cast<const T*>(component));
    if (slot.present && slot.generation == entity.generation && slot.key == key) return;
    if (slot.present) Detach(entity, slot);
    slot.key = key;
    slot.sequence = sequence;
    slot.generation = entity.generation;
    slot.present = true;
    Attach(entity, slot);
  }

  void Erase(Entity entity) override {
    if (entity.index >= slots_.size()) return;
    Slot& slot = slots_[entity.index];
    if (!slot.present || slot.generation != entity.generation) return;
    Detach(entity, slot);
    slot.present = false;
    // The entity may still wait in pending_; the slot's next entity must be
    // able to queue its own changes.
    slot.pending = false;
  }

  void MarkChanged(Entity entity) override {
    if (entity.index >= slots_.size()) return;
    Slot& slot = slots_[entity.index];
    if (!slot.present || slot.pending) return;
    slot.pending = true;
    pending_.push_back(entity);
  }

  std::span<const IndexEntry> Lookup(const void* key) override {
    if (frozen_ == 0) Refresh();
    auto it = buckets_.find(*static_cast<const K*>(key));
    if (it == buckets_.end()) return {};
    return it->second;
  }

  std::size_t KeyCount() const override { return buckets_.size(); }

 private:
  struct Slot {
    K key{};
    std::uint64_t sequence = 0;
    std::uint32_t generation = 0;
    bool present = false;
    bool pending = false;
  };

  Slot& SlotOf(Entity entity) {
    if (entity.index >= slots_.size()) slots_.resize(entity.index + 1);
    return slots_[entity.index];
  }

  void Attach(Entity entity, const Slot& slot) {
    auto& bucket = buckets_[slot.key];
    IndexEntry entry{entity, slot.sequence};
    if (bucket.empty() || bucket.back().sequence < slot.sequence) {
      bucket.push_back(entry);
    } else {
      auto at =
          std::upper_bound(bucket.begin(), bucket.end(), slot.sequence,
                           [](std::uint64_t s, const IndexEntry& e) { return s < e.sequence; });
      bucket.insert(at, entry);
    }
  }

  void Detach(Entity entity, const Slot& slot) {
    auto it = buckets_.find(slot.key);
    if (it == buckets_.end()) return;
    auto& bucket = it->second;
    // Buckets are ordered by creation number, which is unique per entity.
    auto at = std::lower_bound(bucket.begin(), bucket.end(), slot.sequence,
                               [](const IndexEntry& e, std::uint64_t s) { return e.sequence < s; });
    if (at != bucket.end() && at->entity == entity) bucket.erase(at);
    // An empty bucket goes: most keys (NetworkIds) never come back, so kept
    // buckets would grow with every entity ever made. A bucket a walk is
    // reading stays until the walk ends.
    if (!bucket.empty()) return;
    if (frozen_ == 0) {
      buckets_.erase(it);
    } else {
      emptied_.push_back(slot.key);
    }
  }

  void Settle() override {
    for (const K& key : emptied_) {
      auto it = buckets_.find(key);
      if (it != buckets_.end() && it->second.empty()) buckets_.erase(it);
    }
    emptied_.clear();
  }

  void Refresh() {
    for (Entity entity : pending_) {
      Slot& slot = slots_[entity.index];
      slot.pending = false;
      if (!slot.present || slot.generation != entity.generation) continue;
      const void* current = fetch_(context_, entity, type_);
      if (current == nullptr) continue;
      K key = key_(*static_cast<const T*>(current));
      if (key == slot.key) continue;
      Detach(entity, slot);
      slot.key = key;
      Attach(entity, slot);
    }
    pending_.clear();
  }

  KeyFn key_;
  std::unordered_map<K, std::vector<IndexEntry>> buckets_;
  std::vector<Slot> slots_;
  std::vector<Entity> pending_;
  // Keys whose bucket emptied during a walk.
  std::vector<K> emptied_;
};

}  // namespace platform::ecs
