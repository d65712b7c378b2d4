#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::ecs {

// Handle of an entity: its slot and the slot's generation when the entity was
// made. A handle kept after its entity was deleted no longer matches the slot's
// generation and is refused as stale.
struct Entity {
  static constexpr std::uint32_t kNullIndex = 0xFFFFFFFFu;

  std::uint32_t index = kNullIndex;
  std::uint32_t generation = 0;

  constexpr bool IsNull() const { return index == kNullIndex; }
  std::string ToString() const;

  friend constexpr bool operator==(const Entity&, const Entity&) = default;
};

inline constexpr Entity kNullEntity{};

}  // namespace platform::ecs

template <>
struct std::hash<platform::ecs::Entity> {
  std::size_t operator()(const platform::ecs::Entity& e) const noexcept {
    return (static_cast<std::size_t>(e.generation) << 32) ^ e.index;
  }
};
