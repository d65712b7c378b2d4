#pragma once

#include <span>

#include "multiplayer/ComponentRegistry.h"

namespace multiplayer {

// The extra components (with initial values) that every area scope entity,
// respectively player scope entity, carries. A type registered twice is
// replayed twice; the later value wins on the entities built.
class AreaComponentRegistry : public ComponentRegistryBase {
 public:
  using IRegistration = IComponentRegistration<AreaComponentRegistry>;
  explicit AreaComponentRegistry(std::span<IRegistration* const> registrations = {});

  template <platform::ecs::StorableComponent T>
  void RegisterComponent(const T& defaultValue) {
    Append(MakeEntry<T>(defaultValue, nullptr));
  }
};

class PlayerComponentRegistry : public ComponentRegistryBase {
 public:
  using IRegistration = IComponentRegistration<PlayerComponentRegistry>;
  explicit PlayerComponentRegistry(std::span<IRegistration* const> registrations = {});

  template <platform::ecs::StorableComponent T>
  void RegisterComponent(const T& defaultValue) {
    Append(MakeEntry<T>(defaultValue, nullptr));
  }
};

using IAreaComponentRegistry = AreaComponentRegistry;
using IPlayerComponentRegistry = PlayerComponentRegistry;
using IAreaComponentRegistration = AreaComponentRegistry::IRegistration;
using IPlayerComponentRegistration = PlayerComponentRegistry::IRegistration;

}  // namespace multiplayer
