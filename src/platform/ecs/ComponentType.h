#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace platform::ecs {

// Identity of a C++ type, independent of any schema.
using TypeKey = const void*;

template <class T>
TypeKey TypeKeyOf() {
  static const char key = 0;
  return &key;
}

// Number of a declared type within one schema.
using ComponentTypeId = std::uint16_t;

// What type-erased storage needs to handle values of one type. Filled once per
// type by OpsOf<T>().
struct ComponentOps {
  std::size_t size = 0;
  std::size_t align = 1;
  bool trivial = false;
  void (*defaultConstruct)(void* dst) = nullptr;
  void (*copyConstruct)(void* dst, const void* src) = nullptr;
  void (*moveConstruct)(void* dst, void* src) = nullptr;
  void (*copyAssign)(void* dst, const void* src) = nullptr;
  void (*moveAssign)(void* dst, void* src) = nullptr;
  void (*destroy)(void* p) = nullptr;
};

template <class T>
concept StorableComponent = std::is_default_constructible_v<T> && std::is_copy_constructible_v<T> &&
    std::is_copy_assignable_v<T> && std::is_nothrow_move_constructible_v<T> &&
    std::is_nothrow_move_assignable_v<T> && std::is_nothrow_destructible_v<T>;

template <StorableComponent T>
const ComponentOps& OpsOf() {
  static const ComponentOps ops{
      sizeof(T),
      alignof(T),
      std::is_trivially_copyable_v<T>,
      [](void* dst) { ::new (dst) T(); },
      [](void* dst, const void* src) { ::new (dst) T(*static_cast<const T*>(src)); },
      [](void* dst, void* src) { ::new (dst) T(std::move(*static_cast<T*>(src))); },
      [](void* dst, const void* src) { *static_cast<T*>(dst) = *static_cast<const T*>(src); },
      [](void* dst, void* src) { *static_cast<T*>(dst) = std::move(*static_cast<T*>(src)); },
      [](void* p) { static_cast<T*>(p)->~T(); },
  };
  return ops;
}

// The type's name without namespaces or template arguments' namespaces
// ("multiplayer::HpComponent" -> "HpComponent").
std::string ShortTypeName(const std::type_info& type);

template <class T>
std::string ShortTypeName() {
  return ShortTypeName(typeid(T));
}

}  // namespace platform::ecs
