#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

#include "platform/ecs/ComponentType.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace multiplayer {

// No networked component has more than 32 fields; the dirty mask is as wide as
// the field count needs.
inline constexpr int kMaxNetworkedFields = 32;

template <int FieldCount>
using MaskFor =
    std::conditional_t<(FieldCount <= 8), std::uint8_t,
                       std::conditional_t<(FieldCount <= 16), std::uint16_t, std::uint32_t>>;

// The mask bit of a field index: 1 << (index & 31), cut to the mask's width.
template <class Mask>
constexpr Mask FieldBit(std::int32_t index) {
  return static_cast<Mask>(std::uint32_t{1} << (static_cast<std::uint32_t>(index) & 31u));
}

// A networked component: a value record whose changed fields travel as deltas
// and whose whole state travels in snapshots. Its default value is the
// all-zero value (numbers 0, booleans false, strings empty, masks 0); the
// snapshot and force-set paths start from it.
//
// A type opts into whole replacement on delta (instead of patching in place)
// with `static constexpr bool kForceSet = true;`.
//
// The world's and the game's components are described once, by their members
// and a NETWORKED_FIELDS line (multiplayer/NetworkedFields.h), which gives all
// of the below; any other type with these operations is accepted too.
template <class T>
concept NetworkedComponent = platform::ecs::StorableComponent<T> &&
    requires(T& t, const T& ct, platform::io::ByteWriter& w, platform::io::ByteReader& r) {
  typename T::Mask;
  { T::kFieldCount } -> std::convertible_to<int>;
  { ct.dirtyMask } -> std::convertible_to<typename T::Mask>;
  ct.Serialize(w);
  t.Deserialize(r);
  ct.WriteDelta(w);
  t.ReadDelta(r);
  T::SkipDelta(r);
} &&(T::kFieldCount >= 1) && (T::kFieldCount <= kMaxNetworkedFields) &&
    std::is_same_v<typename T::Mask, MaskFor<T::kFieldCount>>;

template <class T>
constexpr bool IsForceSet() {
  if constexpr (requires { T::kForceSet; }) {
    return T::kForceSet;
  } else {
    return false;
  }
}

// Per-type codec table: the replication jobs and send systems drive every
// networked component type through it, indexed by component number.
struct NetworkedComponentOps {
  void (*serialize)(const void* component, platform::io::ByteWriter& writer) = nullptr;
  void (*deserialize)(void* component, platform::io::ByteReader& reader) = nullptr;
  void (*writeDelta)(const void* component, platform::io::ByteWriter& writer) = nullptr;
  void (*readDelta)(void* component, platform::io::ByteReader& reader) = nullptr;
  void (*skipDelta)(platform::io::ByteReader& reader) = nullptr;
  std::uint32_t (*dirtyMask)(const void* component) = nullptr;
  void (*setDirtyMask)(void* component, std::uint32_t mask) = nullptr;
  std::size_t maskBytes = 1;
  bool forceSet = false;
  // A bit for each of the component's fields and none beyond.
  std::uint32_t fieldsMask = 1;
};

template <NetworkedComponent T>
const NetworkedComponentOps& NetOpsOf() {
  static const NetworkedComponentOps ops{
      [](const void* c, platform::io::ByteWriter& w) { static_cast<const T*>(c)->Serialize(w); },
      [](void* c, platform::io::ByteReader& r) { static_cast<T*>(c)->Deserialize(r); },
      [](const void* c, platform::io::ByteWriter& w) { static_cast<const T*>(c)->WriteDelta(w); },
      [](void* c, platform::io::ByteReader& r) { static_cast<T*>(c)->ReadDelta(r); },
      [](platform::io::ByteReader& r) { T::SkipDelta(r); },
      [](const void* c) -> std::uint32_t { return static_cast<const T*>(c)->dirtyMask; },
      [](void* c, std::uint32_t m) {
        static_cast<T*>(c)->dirtyMask = static_cast<typename T::Mask>(m);
      },
      sizeof(typename T::Mask),
      IsForceSet<T>(),
      T::kFieldCount >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << T::kFieldCount) - 1,
  };
  return ops;
}

// Descriptor of one field of a networked component.
template <class TComponent, class TValue>
using FieldSetterDelegate = void (*)(TComponent& component, TValue value);

template <class TComponent, class TValue>
struct Field {
  TValue (*Getter)(const TComponent& component);
  FieldSetterDelegate<TComponent, TValue> GameSetter;
  FieldSetterDelegate<TComponent, TValue> ApiSetter;
  bool (*IsSetFromApi)(const TComponent& component);
  std::int32_t Index;
};

}  // namespace multiplayer
