/*
 * Gives component types compact numbers and keeps, for each, a delivery method and a replayable
 * entry. RegisterComponent fills three tables together: type to number, number to delivery method,
 * and number to position in the base class's replay list. Registration order decides the numbers,
 * so changing that order changes what a number means on the wire. The type-based getters throw for
 * an unregistered type, while IdOf and the lookups by number report it with an empty result.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "multiplayer/ComponentRegistry.h"
#include "multiplayer/Ids.h"
#include "multiplayer/NetworkedComponent.h"
#include "platform/transport/wire/DeliveryMethod.h"

namespace multiplayer {

using platform::transport::DeliveryMethod;

class NetworkedComponentRegistry;
using INetworkedComponentRegistry = NetworkedComponentRegistry;
using INetworkedComponentRegistration = IComponentRegistration<NetworkedComponentRegistry>;

// Networked component numbers are one byte on the wire.
inline constexpr std::size_t kMaxNetworkedComponentTypes = 256;

// The networked component types, numbered from 0 in registration order, each
// with the delivery method of its deltas.
class NetworkedComponentRegistry : public ComponentRegistryBase {
 public:
  explicit NetworkedComponentRegistry(
      std::span<INetworkedComponentRegistration* const> registrations);

  template <NetworkedComponent T>
  NetworkedComponentRegistry& RegisterComponent(DeliveryMethod deliveryMethod,
                                                const T& defaultValue) {
    CheckNotReplaying();
    // Runs before anything is stored, so a full registry stays unchanged. Numbers 0 to 255 fit;
    // with 256 types registered, the next call throws.
    if (nextId_ >= kMaxNetworkedComponentTypes) {
      throw std::length_error("At most 256 networked component types can be registered");
    }
    auto key = platform::ecs::TypeKeyOf<T>();
    if (byType_.contains(key)) {
      throw std::invalid_argument("An item with the same key has already been added. Key: " +
                                  platform::ecs::ShortTypeName<T>());
    }
    // The cast loses nothing, since nextId_ is at most 255 here. The counter is wider than a byte
    // so that it can reach 256 and mark the registry as full instead of wrapping to 0.
    NetworkedComponentId id(static_cast<std::uint8_t>(nextId_++));
    byType_.emplace(key, Registered{deliveryMethod, id});
    ComponentEntry entry = MakeEntry<T>(defaultValue, &NetOpsOf<T>());
    // Must be read before Append: the current size is the position the new entry is about to take.
    byId_[id.Value()] = Replays().size();
    methods_[id.Value()] = deliveryMethod;
    Append(std::move(entry));
    return *this;
  }
  // Without a delivery method the deltas travel Unreliable.
  template <NetworkedComponent T>
  NetworkedComponentRegistry& RegisterComponent(const T& defaultValue) {
    return RegisterComponent<T>(DeliveryMethod::Unreliable, defaultValue);
  }

  template <class T>
  NetworkedComponentId GetNetworkedComponentId() const {
    return Lookup(platform::ecs::TypeKeyOf<T>(), platform::ecs::ShortTypeName<T>()).id;
  }
  template <class T>
  DeliveryMethod GetNetworkedComponentDeliveryMethod() const {
    return Lookup(platform::ecs::TypeKeyOf<T>(), platform::ecs::ShortTypeName<T>()).method;
  }

  std::size_t Count() const { return nextId_; }
  std::optional<NetworkedComponentId> IdOf(platform::ecs::TypeKey type) const;
  // The entry of a component number, or null when none is registered.
  const ComponentEntry* EntryById(NetworkedComponentId id) const;
  std::optional<DeliveryMethod> DeliveryMethodById(NetworkedComponentId id) const;

 private:
  struct Registered {
    DeliveryMethod method;
    NetworkedComponentId id;
  };
  const Registered& Lookup(platform::ecs::TypeKey key, const std::string& name) const;

  // Both the next free number and the count of registered types; slots at or above it in the
  // arrays below hold no registration.
  std::size_t nextId_ = 0;
  std::unordered_map<platform::ecs::TypeKey, Registered> byType_;
  // Positions in Replays(), not pointers, so they stay valid when that list grows.
  std::array<std::size_t, kMaxNetworkedComponentTypes> byId_{};
  std::array<DeliveryMethod, kMaxNetworkedComponentTypes> methods_{};
};

// The world's own networked components (WorldComponents): PlayerScopeComponent
// (0) and AreaScopeComponent (1), both ReliableOrdered with all-zero values.
class DefaultNetworkedComponentRegistration : public INetworkedComponentRegistration {
 public:
  void Register(NetworkedComponentRegistry& registry) override;
};

}  // namespace multiplayer
