#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/ecs/Archetype.h"
#include "platform/ecs/Column.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/Schema.h"

namespace platform::ecs {

class EntityStore;

// Collects the components (with values) and tags of one entity so that the
// entity is placed in its final archetype in one step. Adding a component the
// batch already holds replaces its value; adding a tag twice does nothing.
// Batches come from the store's pool and keep their value slots, so a reused
// batch does not allocate.
class EntityBatch {
 public:
  EntityBatch(EntityStore& store, const Schema& schema);
  EntityBatch(const EntityBatch&) = delete;
  EntityBatch& operator=(const EntityBatch&) = delete;

  template <class T>
  EntityBatch& Add(const T& value) {
    AddRaw(schema_->IdOf<T>(), &value);
    return *this;
  }
  template <class T>
  EntityBatch& AddTag() {
    AddTagRaw(schema_->IdOf<T>());
    return *this;
  }
  template <class T>
  bool Has() const {
    return signature_.test(schema_->IdOf<T>());
  }
  // The value the batch holds for T, or null.
  template <class T>
  T* TryGet() {
    return static_cast<T*>(TryGetRaw(schema_->IdOf<T>()));
  }

  void AddRaw(ComponentTypeId type, const void* value);
  void AddTagRaw(ComponentTypeId type);
  void* TryGetRaw(ComponentTypeId type);
  const Signature& GetSignature() const { return signature_; }
  bool Created() const { return created_; }

  // Creates the entity; a batch creates one entity only.
  Entity Create();

 private:
  friend class EntityStore;
  void Clear();
  // The value slot of a component type in the signature.
  void* Slot(ComponentTypeId type) { return slots_[type]->At(0); }

  EntityStore* store_;
  const Schema* schema_;
  Signature signature_;
  std::vector<std::unique_ptr<Column>> slots_;
  bool created_ = false;
};

// A batch taken from the store's pool; it goes back to the pool when the
// handle ends, whether or not it created its entity.
class BatchHandle {
 public:
  BatchHandle(EntityStore& store, std::unique_ptr<EntityBatch> batch)
      : store_(&store), batch_(std::move(batch)) {}
  BatchHandle(BatchHandle&& other) noexcept = default;
  BatchHandle& operator=(BatchHandle&&) = delete;
  ~BatchHandle();

  EntityBatch& operator*() { return *batch_; }
  EntityBatch* operator->() { return batch_.get(); }

 private:
  EntityStore* store_;
  std::unique_ptr<EntityBatch> batch_;
};

}  // namespace platform::ecs
