#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::ecs {

// Component and tag types share one signature bit set; the world's own types
// and the game's come to about twenty, so 128 leaves ample room while keeping a
// signature at two machine words.
inline constexpr std::size_t kMaxTypes = 128;

// A query filter names few types; fixed arrays keep filters copyable without
// allocating.
inline constexpr std::size_t kMaxFilterTypes = 8;

// Keys of value indexes are small identifiers (ids, entity handles); they are
// held inline in a query filter.
inline constexpr std::size_t kMaxIndexKeySize = 16;

// Archetype rows are only compacted once this many deleted rows have piled up
// (and they make up a quarter of the rows), so deleting one entity is O(1)
// amortised.
inline constexpr std::size_t kCompactMinDeadRows = 32;

}  // namespace platform::ecs
