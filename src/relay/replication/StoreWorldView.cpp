/*
 * Finds a creator's next entity sequence by scanning the metadata column of each archetype that
 * has one for the largest in use.
 */
#include "relay/replication/StoreWorldView.h"

#include <algorithm>

#include "multiplayer/MetadataComponent.h"
#include "platform/ecs/Archetype.h"
#include "platform/ecs/Column.h"

namespace relay {

std::int32_t StoreWorldView::NextEntitySequence(multiplayer::PlayerId creator) const {
  platform::ecs::EntityStore& world = store_.Wrapped();
  const auto type = world.TypeOf<multiplayer::MetadataComponent>();
  // Sequences compare as unsigned, so a wrapped counter still yields a fresh number.
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < world.ArchetypeCount(); ++i) {
    platform::ecs::Archetype& archetype = world.ArchetypeAt(i);
    platform::ecs::Column* column = archetype.ColumnOf(type);
    if (column == nullptr) continue;
    for (std::size_t row = 0; row < archetype.Rows(); ++row) {
      // Only live rows count, so the largest sequence can come back once its entity is gone.
      if (!archetype.IsAlive(row)) continue;
      const auto* metadata = static_cast<const multiplayer::MetadataComponent*>(column->At(row));
      if (metadata->Id().Creator() == creator) {
        largest = std::max(largest, static_cast<std::uint32_t>(metadata->Id().Sequence()));
      }
    }
  }
  // A creator with no live entity gets 1; after 2147483647 comes -2147483648, still the larger one
  // when compared unsigned.
  return static_cast<std::int32_t>(largest + 1);
}

}  // namespace relay
