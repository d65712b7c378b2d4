/*
 * Fills the registry and answers its lookups. The constructor lets each registration add its
 * component types, in span order, and the lookups read what those calls stored. A search by type
 * goes through a hash map, while a search by number checks the range and then indexes an array.
 */
#include "multiplayer/NetworkedComponentRegistry.h"

#include "multiplayer/ComponentList.h"

namespace multiplayer {

NetworkedComponentRegistry::NetworkedComponentRegistry(
    std::span<INetworkedComponentRegistration* const> registrations) {
  for (auto* registration : registrations) registration->Register(*this);
}

const NetworkedComponentRegistry::Registered& NetworkedComponentRegistry::Lookup(
    platform::ecs::TypeKey key, const std::string& name) const {
  auto it = byType_.find(key);
  if (it == byType_.end()) {
    throw std::out_of_range("The given key '" + name +
                            "' was not present in the networked component registry");
  }
  return it->second;
}

std::optional<NetworkedComponentId> NetworkedComponentRegistry::IdOf(
    platform::ecs::TypeKey type) const {
  auto it = byType_.find(type);
  if (it == byType_.end()) return std::nullopt;
  return it->second.id;
}

const ComponentEntry* NetworkedComponentRegistry::EntryById(NetworkedComponentId id) const {
  // Slots of byId_ not yet assigned hold 0, so without this check an unregistered number would be
  // taken for position 0.
  if (id.Value() >= nextId_) return nullptr;
  return &Replays()[byId_[id.Value()]];
}

std::optional<DeliveryMethod> NetworkedComponentRegistry::DeliveryMethodById(
    NetworkedComponentId id) const {
  if (id.Value() >= nextId_) return std::nullopt;
  return methods_[id.Value()];
}

void DefaultNetworkedComponentRegistration::Register(NetworkedComponentRegistry& registry) {
  WorldComponents::RegisterNetworked(registry);
}

}  // namespace multiplayer
