#pragma once

#include <cstddef>
#include <utility>

#include "TestComponents.h"
#include "multiplayer/NetworkedComponentRegistry.h"

// The registry's limit needs as many networked types as it has numbers; each
// type instantiates its whole set of operation tables, so two files register
// half of them each (NetworkedTypeLimitPart*.cpp) instead of one file all.
namespace mp_test::type_limit {

template <int N>
struct Tiny : WideComponent<1> {};

inline constexpr int kParts = 2;
inline constexpr int kTypesPerPart = 128;

template <int First, std::size_t... I>
void RegisterTiny(multiplayer::NetworkedComponentRegistry& registry, std::index_sequence<I...>) {
  (registry.RegisterComponent(Tiny<First + static_cast<int>(I)>{}), ...);
}

// Part k registers Tiny<k * kTypesPerPart> ... Tiny<(k + 1) * kTypesPerPart - 1>.
void RegisterTinyPart0(multiplayer::NetworkedComponentRegistry& registry);
void RegisterTinyPart1(multiplayer::NetworkedComponentRegistry& registry);

}  // namespace mp_test::type_limit
