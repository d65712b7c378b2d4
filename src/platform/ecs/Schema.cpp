/*
 * Collects type declarations in a builder and freezes them into a shared, const Schema. A type's
 * id is its position in declaration order, and byKey_ maps the key back to that position. Each
 * build takes a new serial, which IdOf compares to decide whether its per-thread cached id
 * applies.
 */
#include "platform/ecs/Schema.h"

#include <atomic>

namespace platform::ecs {

namespace {
// Starts at 1 because 0 marks IdOf's cache as empty.
std::atomic<std::uint64_t> nextSerial{1};
}

std::optional<ComponentTypeId> Schema::Find(TypeKey key) const {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second;
}

TypeInfo& SchemaBuilder::Declare(TypeKey key, TypeKind kind, const ComponentOps* ops,
                                 std::string name) {
  if (built_)
    throw std::logic_error("The schema is already built; " + name + " cannot be declared");
  for (auto& t : types_) {
    if (t.key != key) continue;
    if (t.kind != kind)
      throw std::logic_error(name + " is declared both as a tag and as a component");
    return t;
  }
  if (types_.size() >= kMaxTypes) throw std::length_error("Too many component and tag types");
  types_.push_back(TypeInfo{key, kind, ops, std::move(name), {}});
  // The reference lasts only until the next new declaration, which may reallocate types_;
  // IndexedComponent uses it at once.
  return types_.back();
}

std::shared_ptr<const Schema> SchemaBuilder::Build() {
  if (built_) throw std::logic_error("The schema is already built");
  built_ = true;
  auto schema = std::make_shared<Schema>();
  schema->types_ = std::move(types_);
  for (std::size_t i = 0; i < schema->types_.size(); ++i) {
    schema->byKey_.emplace(schema->types_[i].key, static_cast<ComponentTypeId>(i));
  }
  schema->serial_ = nextSerial.fetch_add(1);
  return schema;
}

const TypeInfo& Schema::ComponentInfo(ComponentTypeId id) const {
  const TypeInfo& info = Info(id);
  if (info.kind != TypeKind::Component) {
    throw std::logic_error(info.name + " is a tag, not a component");
  }
  return info;
}

}  // namespace platform::ecs
