#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/ecs/Archetype.h"
#include "platform/ecs/ChangeLog.h"
#include "platform/ecs/ComponentIndex.h"
#include "platform/ecs/EntityBatch.h"
#include "platform/ecs/Errors.h"
#include "platform/ecs/Schema.h"

namespace platform::ecs {

// The entity world: entities with generations, archetype storage, value
// indexes and the deletion event. Single-threaded: it belongs to the thread
// that owns the world.
class EntityStore {
 public:
  using DeletingHandler = std::function<void(Entity)>;
  using SubscriptionId = std::uint64_t;

  explicit EntityStore(std::shared_ptr<const Schema> schema);
  EntityStore(const EntityStore&) = delete;
  EntityStore& operator=(const EntityStore&) = delete;
  ~EntityStore();

  const Schema& GetSchema() const { return *schema_; }
  template <class T>
  ComponentTypeId TypeOf() const {
    return schema_->IdOf<T>();
  }

  // Creation.
  BatchHandle TakeBatch();
  Entity CreateEntity();  // an entity without components

  // Lifetime.
  bool IsAlive(Entity entity) const;
  std::size_t Count() const { return liveCount_; }
  // Raises the deletion event (handlers in subscription order, components
  // still readable), then removes the entity. Every handler runs even when one
  // throws; the entity is removed all the same and the first exception is
  // rethrown afterwards. Deleting an entity from inside its own deletion event
  // does nothing more.
  void Delete(Entity entity);
  SubscriptionId SubscribeDeleting(DeletingHandler handler);
  void UnsubscribeDeleting(SubscriptionId id);

  // Typed access. Get gives the component in place (a change of an indexed
  // component is picked up by its index); Read does not count as a change.
  template <class T>
  T& Get(Entity entity) {
    return *static_cast<T*>(GetRaw(entity, TypeOf<T>()));
  }
  template <class T>
  const T& Read(Entity entity) const {
    return *static_cast<const T*>(ReadRaw(entity, TypeOf<T>()));
  }
  template <class T>
  T* TryGet(Entity entity) {
    return static_cast<T*>(TryGetRaw(entity, TypeOf<T>()));
  }
  template <class T>
  bool Has(Entity entity) const {
    return HasRaw(entity, TypeOf<T>());
  }
  template <class T>
  void AddOrReplace(Entity entity, const T& value) {
    AddOrReplaceRaw(entity, TypeOf<T>(), &value);
  }
  template <class T>
  void AddTag(Entity entity) {
    AddTagRaw(entity, TypeOf<T>());
  }
  // Removes a component or a tag; nothing happens when the entity lacks it.
  template <class T>
  void Remove(Entity entity) {
    RemoveRaw(entity, TypeOf<T>());
  }

  // Index lookup: the entities whose T has the key, in creation order. The span
  // is valid until the world changes.
  template <class T, class K>
  std::span<const IndexEntry> Lookup(const K& key) {
    return LookupRaw(TypeOf<T>(), TypeKeyOf<K>(), &key);
  }

  // Type-erased access, for code that works from per-type operation tables.
  void* GetRaw(Entity entity, ComponentTypeId type);
  const void* ReadRaw(Entity entity, ComponentTypeId type) const;
  void* TryGetRaw(Entity entity, ComponentTypeId type);
  bool HasRaw(Entity entity, ComponentTypeId type) const;
  void AddOrReplaceRaw(Entity entity, ComponentTypeId type, const void* value);
  void AddOrReplaceMoveRaw(Entity entity, ComponentTypeId type, void* value);
  void AddTagRaw(Entity entity, ComponentTypeId type);
  void RemoveRaw(Entity entity, ComponentTypeId type);
  std::span<const IndexEntry> LookupRaw(ComponentTypeId type, TypeKey keyType, const void* key);
  IndexBase* IndexOf(ComponentTypeId type) { return indexes_[type].get(); }
  bool IsIndexed(ComponentTypeId type) const { return indexes_[type] != nullptr; }
  void MarkChanged(Entity entity, ComponentTypeId type) {
    if (indexes_[type]) indexes_[type]->MarkChanged(entity);
    NoteChanged(entity, type);
  }
  // From now on every access that can write a component of `type` lists its entity in the
  // returned log (the store keeps it; one per type, for one reader that takes the entries).
  ChangeLog& TrackChanges(ComponentTypeId type);

  // Storage, for queries.
  std::size_t ArchetypeCount() const { return archetypes_.size(); }
  Archetype& ArchetypeAt(std::size_t i) { return *archetypes_[i]; }
  // Where a live entity sits; false for a stale handle.
  bool Locate(Entity entity, Archetype*& archetype, std::size_t& row);

  // Guards the world against structural changes while a walk is running.
  class WalkGuard {
   public:
    explicit WalkGuard(EntityStore& store) : store_(store) { ++store_.walking_; }
    ~WalkGuard() { --store_.walking_; }
    WalkGuard(const WalkGuard&) = delete;
    WalkGuard& operator=(const WalkGuard&) = delete;

   private:
    EntityStore& store_;
  };

 private:
  friend class EntityBatch;
  friend class BatchHandle;
  // Lets tests put a slot's generation near its wrap-around, which real use
  // reaches only after four billion deletions of one slot.
  friend struct EntityStoreTestAccess;

  struct Record {
    std::uint32_t generation = 1;
    std::uint32_t archetype = 0;
    std::size_t row = 0;
    std::uint64_t sequence = 0;
    bool alive = false;
    bool deleting = false;
  };
  struct Subscription {
    SubscriptionId id;
    DeletingHandler handler;
  };

  Entity CreateFromBatch(EntityBatch& batch);
  void ReturnBatch(std::unique_ptr<EntityBatch> batch);
  Record& Checked(Entity entity);
  const Record& Checked(Entity entity) const;
  void CheckStructural() const;
  Archetype& FindOrCreate(const Signature& signature);
  Archetype& Transition(Archetype& from, ComponentTypeId type, bool add);
  void MoveTo(Entity entity, Archetype& to);
  void Repoint(Archetype& archetype, std::size_t fromRow);
  void AfterKill(Archetype& archetype);
  static const void* Fetch(void* self, Entity entity, ComponentTypeId type);
  // After the entity's value of `type` was written at `slot`: the type's index and change log
  // learn of it.
  void Stored(Entity entity, ComponentTypeId type, void* slot);
  void NoteChanged(Entity entity, ComponentTypeId type) {
    if (changes_[type]) changes_[type]->Note(entity);
  }

  std::shared_ptr<const Schema> schema_;
  std::vector<std::unique_ptr<Archetype>> archetypes_;
  std::unordered_map<Signature, std::uint32_t> bySignature_;
  std::vector<std::unique_ptr<IndexBase>> indexes_;
  // By type: the log of possibly changed entities, for the types a reader tracks.
  std::vector<std::unique_ptr<ChangeLog>> changes_;
  std::vector<Record> records_;
  std::vector<std::uint32_t> free_;
  std::vector<std::unique_ptr<EntityBatch>> batchPool_;
  std::vector<std::unique_ptr<Subscription>> deleting_;
  SubscriptionId nextSubscription_ = 1;
  std::uint64_t nextSequence_ = 1;
  std::size_t liveCount_ = 0;
  int walking_ = 0;
  int raising_ = 0;
};

}  // namespace platform::ecs
