#pragma once

#include <cstdint>

#include "multiplayer/Ids.h"

namespace relay {

// What the relay's admission and routing ask of the entity world. Kept to two questions so
// that the relay does not depend on the world's inner layout; relay thread only.
class IRelayWorldView {
 public:
  virtual ~IRelayWorldView() = default;

  // One more than the largest sequence (compared as unsigned 32-bit values) among the
  // existing entities whose NetworkId names `creator`; 1 when there is none.
  virtual std::int32_t NextEntitySequence(multiplayer::PlayerId creator) const = 0;
  // The owner of the entity with `id`; false when no such entity exists.
  virtual bool TryGetOwner(multiplayer::NetworkId id, multiplayer::PlayerId& owner) const = 0;
};

}  // namespace relay
