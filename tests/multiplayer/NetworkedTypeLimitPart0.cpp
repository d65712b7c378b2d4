/*
 * Registers Tiny<0> to Tiny<127>, the lower half of the 256 types.
 */
#include "NetworkedTypeLimit.h"

namespace mp_test::type_limit {

void RegisterTinyPart0(multiplayer::NetworkedComponentRegistry& registry) {
  RegisterTiny<0 * kTypesPerPart>(registry, std::make_index_sequence<kTypesPerPart>());
}

}  // namespace mp_test::type_limit
