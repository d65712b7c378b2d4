#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "platform/ecs/Archetype.h"
#include "platform/ecs/ComponentType.h"
#include "platform/ecs/Limits.h"
#include "platform/ecs/Schema.h"

namespace platform::ecs {

// A filter resolved against one schema: the archetype test and the optional
// indexed-value condition.
struct QueryPlan {
  Signature all;
  Signature none;
  bool hasValue = false;
  ComponentTypeId valueType = 0;
  TypeKey keyType = nullptr;
  std::array<std::byte, kMaxIndexKeySize> key{};

  bool Matches(const Signature& signature) const {
    return (signature & all) == all && (signature & none).none();
  }
};

// Conditions of a query beyond its component set: types (components or tags)
// that must be present or absent, and at most one "indexed component has this
// key" condition. A value type, cheap to copy; it names types, so it can be
// built before a world exists.
class QueryFilter {
 public:
  template <class T>
  QueryFilter& WithTag() {
    return Require(TypeKeyOf<T>());
  }
  template <class T>
  QueryFilter& WithoutTag() {
    return Exclude(TypeKeyOf<T>());
  }
  template <class T>
  QueryFilter& WithComponent() {
    return Require(TypeKeyOf<T>());
  }
  template <class T>
  QueryFilter& WithoutComponent() {
    return Exclude(TypeKeyOf<T>());
  }
  // The entity's indexed T must have `key`; T must also be present.
  template <class T, class K>
  QueryFilter& WhereIndexed(const K& key) {
    static_assert(std::is_trivially_copyable_v<K> && sizeof(K) <= kMaxIndexKeySize);
    valueComponent_ = TypeKeyOf<T>();
    valueKeyType_ = TypeKeyOf<K>();
    key_.fill(std::byte{0});
    std::memcpy(key_.data(), &key, sizeof(K));
    return Require(TypeKeyOf<T>());
  }

  bool HasValueCondition() const { return valueComponent_ != nullptr; }

  // Resolves the filter plus the query's own component set against a schema.
  QueryPlan Resolve(const Schema& schema, const Signature& with) const;

 private:
  QueryFilter& Require(TypeKey key);
  QueryFilter& Exclude(TypeKey key);

  std::array<TypeKey, kMaxFilterTypes> required_{};
  std::array<TypeKey, kMaxFilterTypes> excluded_{};
  std::size_t requiredCount_ = 0;
  std::size_t excludedCount_ = 0;
  TypeKey valueComponent_ = nullptr;
  TypeKey valueKeyType_ = nullptr;
  std::array<std::byte, kMaxIndexKeySize> key_{};
};

}  // namespace platform::ecs
