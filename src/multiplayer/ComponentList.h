#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "multiplayer/AOTComponentRegistry.h"
#include "multiplayer/NetworkedComponent.h"
#include "multiplayer/NetworkedComponentRegistry.h"
#include "multiplayer/ScopeComponents.h"
#include "platform/ecs/ComponentType.h"
#include "platform/transport/wire/DeliveryMethod.h"

namespace multiplayer {

// One row of a component list: a networked component type, registered with
// its all-zero value, and the delivery method of its deltas.
template <NetworkedComponent T, DeliveryMethod Method = DeliveryMethod::Unreliable>
struct Networked {
  using Type = T;
  static constexpr DeliveryMethod kDeliveryMethod = Method;
};

// The networked components of one registration, one row each; the list fills
// both the networked component registry and the ahead-of-time schema
// registry, so a new component is one row here and nothing more.
template <class... Rows>
struct ComponentList {
  static constexpr std::size_t kSize = sizeof...(Rows);

  // In row order: the order gives the components their numbers on the wire.
  static void RegisterNetworked(NetworkedComponentRegistry& registry) {
    (registry.RegisterComponent<typename Rows::Type>(Rows::kDeliveryMethod, typename Rows::Type{}),
     ...);
  }

  // The rows' types and `Extra` in the order of their short names (the order
  // in which the schema numbers them); a type named twice is registered twice.
  template <platform::ecs::StorableComponent... Extra>
  static void RegisterAOT(AOTComponentRegistry& registry) {
    struct Named {
      std::string name;
      void (*add)(AOTComponentRegistry& registry);
    };
    std::vector<Named> all{
        Named{platform::ecs::ShortTypeName<typename Rows::Type>(),
              [](AOTComponentRegistry& r) { r.RegisterComponent<typename Rows::Type>(); }}...,
        Named{platform::ecs::ShortTypeName<Extra>(),
              [](AOTComponentRegistry& r) { r.RegisterComponent<Extra>(); }}...};
    std::stable_sort(all.begin(), all.end(),
                     [](const Named& a, const Named& b) { return a.name < b.name; });
    for (const auto& named : all) named.add(registry);
  }
};

// The world's own networked components, numbers 0 and 1, before any game's.
using WorldComponents =
    ComponentList<Networked<PlayerScopeComponent, DeliveryMethod::ReliableOrdered>,
                  Networked<AreaScopeComponent, DeliveryMethod::ReliableOrdered>>;

}  // namespace multiplayer
