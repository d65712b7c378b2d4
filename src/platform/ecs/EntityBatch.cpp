/*
 * Gathers one entity's values in per-type slots, while the signature decides which slots count.
 * Clear empties the signature but keeps the slots, so old values stay until AddRaw overwrites
 * them.
 */
#include "platform/ecs/EntityBatch.h"

#include <stdexcept>

#include "platform/ecs/EntityStore.h"

namespace platform::ecs {

EntityBatch::EntityBatch(EntityStore& store, const Schema& schema)
    : store_(&store), schema_(&schema), slots_(schema.Count()) {}

void EntityBatch::AddRaw(ComponentTypeId type, const void* value) {
  const TypeInfo& info = schema_->ComponentInfo(type);
  auto& slot = slots_[type];
  // The slot is default-constructed once, because copyAssign needs a live object to assign to.
  if (!slot) {
    slot = std::make_unique<Column>(*info.ops);
    slot->PushDefault();
  }
  info.ops->copyAssign(slot->At(0), value);
  signature_.set(type);
}

void EntityBatch::AddTagRaw(ComponentTypeId type) {
  const TypeInfo& info = schema_->Info(type);
  if (info.kind != TypeKind::Tag) throw std::logic_error(info.name + " is a component, not a tag");
  signature_.set(type);
}

void* EntityBatch::TryGetRaw(ComponentTypeId type) {
  if (!signature_.test(type) || !slots_[type]) return nullptr;
  return slots_[type]->At(0);
}

Entity EntityBatch::Create() {
  if (created_) throw std::logic_error("A batch creates one entity only");
  Entity entity = store_->CreateFromBatch(*this);
  // Set only after success, so a batch whose creation threw can try again.
  created_ = true;
  return entity;
}

void EntityBatch::Clear() {
  signature_.reset();
  created_ = false;
}

BatchHandle::~BatchHandle() {
  // A moved-from handle holds null and returns nothing.
  if (batch_) store_->ReturnBatch(std::move(batch_));
}

}  // namespace platform::ecs
