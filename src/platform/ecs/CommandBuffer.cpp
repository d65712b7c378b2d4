/*
 * Records structural changes and later applies them to the store. Component values are copied into
 * per-type columns at recording time, and a command remembers its slot there. Playback moves each
 * value out, then resets the counters while the columns keep their constructed objects for reuse.
 */
#include "platform/ecs/CommandBuffer.h"

#include <exception>
#include <stdexcept>

namespace platform::ecs {

CommandBuffer::CommandBuffer(EntityStore& store)
    : store_(&store), values_(store.GetSchema().Count()), used_(store.GetSchema().Count(), 0) {}

void CommandBuffer::Record(Kind kind, Entity entity, ComponentTypeId type) {
  commands_.push_back(Command{kind, type, entity, 0});
}

void CommandBuffer::Delete(Entity entity) { Record(Kind::Delete, entity, 0); }

void CommandBuffer::AddComponentRaw(Entity entity, ComponentTypeId type, const void* value) {
  const TypeInfo& info = store_->GetSchema().ComponentInfo(type);
  auto& column = values_[type];
  if (!column) column = std::make_unique<Column>(*info.ops);
  std::size_t slot = used_[type]++;
  // A new object is built only when no earlier round left one in this slot. After two adds and a
  // clear, the next add overwrites slot 0.
  if (slot == column->Size()) column->PushDefault();
  info.ops->copyAssign(column->At(slot), value);
  commands_.push_back(Command{Kind::AddComponent, type, entity, slot});
}

void CommandBuffer::Clear() {
  commands_.clear();
  std::fill(used_.begin(), used_.end(), 0);
}

void CommandBuffer::Playback() {
  if (playing_)
    throw std::logic_error("A command buffer cannot be played back from its own playback");
  playing_ = true;
  std::exception_ptr failure;
  // Commands recorded during playback (by deletion handlers) are played too:
  // the loop reads the size anew.
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    // Copied because a handler that records more commands can reallocate the vector.
    Command c = commands_[i];
    // Checked at each command, so a deletion earlier in this playback also skips later commands
    // for that entity.
    if (!store_->IsAlive(c.entity)) continue;
    try {
      switch (c.kind) {
        case Kind::Delete:
          store_->Delete(c.entity);
          break;
        case Kind::AddTag:
          store_->AddTagRaw(c.entity, c.type);
          break;
        case Kind::AddComponent:
          store_->AddOrReplaceMoveRaw(c.entity, c.type, values_[c.type]->At(c.value));
          break;
        case Kind::Remove:
          store_->RemoveRaw(c.entity, c.type);
          break;
      }
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // Cleanup comes before the rethrow, so the buffer can be used again after a failure.
  Clear();
  playing_ = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace platform::ecs
