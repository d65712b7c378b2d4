#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ecs/Column.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/EntityStore.h"

namespace platform::ecs {

// Structural changes recorded now and applied later, in recording order, by
// Playback (for example after every system of a group has run, so that the
// systems of one pass see the same world). A buffer is reusable: Playback
// empties it and keeps its storage. Commands for an entity that no longer
// exists at playback are skipped.
class CommandBuffer {
 public:
  explicit CommandBuffer(EntityStore& store);
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  EntityStore& Store() const { return *store_; }

  void Delete(Entity entity);
  template <class T>
  void AddTag(Entity entity) {
    Record(Kind::AddTag, entity, store_->TypeOf<T>());
  }
  template <class T>
  void RemoveTag(Entity entity) {
    Record(Kind::Remove, entity, store_->TypeOf<T>());
  }
  template <class T>
  void AddComponent(Entity entity, const T& value) {
    AddComponentRaw(entity, store_->TypeOf<T>(), &value);
  }
  template <class T>
  void RemoveComponent(Entity entity) {
    Record(Kind::Remove, entity, store_->TypeOf<T>());
  }
  void AddComponentRaw(Entity entity, ComponentTypeId type, const void* value);

  std::size_t Size() const { return commands_.size(); }
  bool Empty() const { return commands_.empty(); }

  // Applies every command in order. A command that throws does not stop the
  // ones after it; the buffer is emptied and the first exception rethrown.
  void Playback();
  // Drops the recorded commands.
  void Clear();

 private:
  enum class Kind : std::uint8_t { Delete, AddTag, AddComponent, Remove };
  struct Command {
    Kind kind;
    ComponentTypeId type;
    Entity entity;
    std::size_t value;  // slot in the type's value column
  };

  void Record(Kind kind, Entity entity, ComponentTypeId type);

  EntityStore* store_;
  std::vector<Command> commands_;
  // Recorded component values, one column per type, reused across playbacks.
  std::vector<std::unique_ptr<Column>> values_;
  std::vector<std::size_t> used_;
  bool playing_ = false;
};

}  // namespace platform::ecs
