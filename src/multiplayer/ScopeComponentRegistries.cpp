/*
 * Fills each registry during construction by letting the given registrations add their entries in
 * span order; an empty span adds none.
 */
#include "multiplayer/ScopeComponentRegistries.h"

namespace multiplayer {

AreaComponentRegistry::AreaComponentRegistry(std::span<IRegistration* const> registrations) {
  for (auto* registration : registrations) registration->Register(*this);
}

PlayerComponentRegistry::PlayerComponentRegistry(std::span<IRegistration* const> registrations) {
  for (auto* registration : registrations) registration->Register(*this);
}

}  // namespace multiplayer
