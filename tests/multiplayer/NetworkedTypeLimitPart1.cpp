/*
 * Registers Tiny<128> to Tiny<255>, the upper half of the 256 types.
 */
#include "NetworkedTypeLimit.h"

namespace mp_test::type_limit {

void RegisterTinyPart1(multiplayer::NetworkedComponentRegistry& registry) {
  RegisterTiny<1 * kTypesPerPart>(registry, std::make_index_sequence<kTypesPerPart>());
}

}  // namespace mp_test::type_limit
