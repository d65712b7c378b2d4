#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ecs/ComponentIndex.h"
#include "platform/ecs/ComponentType.h"
#include "platform/ecs/Limits.h"

namespace platform::ecs {

enum class TypeKind : std::uint8_t { Component, Tag };

struct TypeInfo {
  TypeKey key = nullptr;
  TypeKind kind = TypeKind::Component;
  const ComponentOps* ops = nullptr;  // null for tags
  std::string name;
  std::function<std::unique_ptr<IndexBase>()> makeIndex;  // empty unless indexed
};

// Raised when a type that the schema does not know is used with a world.
class UndeclaredTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The fixed set of component and tag types that worlds of this schema can hold.
class Schema {
 public:
  std::size_t Count() const { return types_.size(); }
  const TypeInfo& Info(ComponentTypeId id) const { return types_.at(id); }
  // Info() of a type that holds a value; std::logic_error for a tag.
  const TypeInfo& ComponentInfo(ComponentTypeId id) const;
  std::optional<ComponentTypeId> Find(TypeKey key) const;
  bool Knows(TypeKey key) const { return Find(key).has_value(); }
  std::uint64_t Serial() const { return serial_; }

  // Number of T in this schema; UndeclaredTypeError when it was never declared.
  template <class T>
  ComponentTypeId IdOf() const {
    thread_local std::uint64_t cachedSerial = 0;
    thread_local ComponentTypeId cachedId = 0;
    if (cachedSerial == serial_) return cachedId;
    auto id = Find(TypeKeyOf<T>());
    if (!id)
      throw UndeclaredTypeError("Type " + ShortTypeName<T>() + " is not declared in the schema");
    cachedSerial = serial_;
    cachedId = *id;
    return *id;
  }

 private:
  friend class SchemaBuilder;
  std::vector<TypeInfo> types_;
  std::unordered_map<TypeKey, ComponentTypeId> byKey_;
  std::uint64_t serial_ = 0;
};

// Collects the declarations; Build() fixes them. Declaring a type again changes
// nothing; declaring it as an indexed component after a plain declaration adds
// the index; declaring a component type as a tag (or back) is a programming
// error.
class SchemaBuilder {
 public:
  template <StorableComponent T>
  SchemaBuilder& Component() {
    Declare(TypeKeyOf<T>(), TypeKind::Component, &OpsOf<T>(), ShortTypeName<T>());
    return *this;
  }

  template <class T>
  SchemaBuilder& Tag() {
    static_assert(std::is_empty_v<T>, "a tag type carries no data");
    Declare(TypeKeyOf<T>(), TypeKind::Tag, nullptr, ShortTypeName<T>());
    return *this;
  }

  // T indexed by the key that `key` extracts; K must be hashable, comparable and
  // trivially copyable (it is held inline in query filters).
  template <StorableComponent T, class K>
  SchemaBuilder& IndexedComponent(K (*key)(const T&)) {
    static_assert(std::is_trivially_copyable_v<K> && sizeof(K) <= kMaxIndexKeySize);
    TypeInfo& info = Declare(TypeKeyOf<T>(), TypeKind::Component, &OpsOf<T>(), ShortTypeName<T>());
    info.makeIndex = [key] { return std::make_unique<ValueIndex<T, K>>(key); };
    return *this;
  }

  bool Built() const { return built_; }
  // Fixes the schema. A builder builds once.
  std::shared_ptr<const Schema> Build();

 private:
  TypeInfo& Declare(TypeKey key, TypeKind kind, const ComponentOps* ops, std::string name);

  std::vector<TypeInfo> types_;
  bool built_ = false;
};

}  // namespace platform::ecs
