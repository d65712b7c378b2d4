#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "platform/ecs/Column.h"
#include "platform/ecs/ComponentType.h"
#include "platform/ecs/Entity.h"
#include "platform/ecs/Limits.h"

namespace platform::ecs {

using Signature = std::bitset<kMaxTypes>;

class Schema;

// All entities with exactly one set of component and tag types. Rows are kept
// in creation order (a deleted row stays as a hole until compaction), so walks
// over one archetype are in creation order and several archetypes can be
// merged by creation number.
class Archetype {
 public:
  static constexpr std::int32_t kNoEdge = -1;

  Archetype(const Schema& schema, const Signature& signature, std::uint32_t index);

  const Signature& GetSignature() const { return signature_; }
  std::uint32_t Index() const { return index_; }
  std::size_t Rows() const { return entities_.size(); }
  std::size_t LiveCount() const { return entities_.size() - dead_; }
  std::size_t DeadCount() const { return dead_; }
  bool IsAlive(std::size_t row) const { return !entities_[row].IsNull(); }
  Entity EntityAt(std::size_t row) const { return entities_[row]; }
  std::uint64_t SequenceAt(std::size_t row) const { return sequences_[row]; }
  bool Has(ComponentTypeId type) const { return signature_.test(type); }

  // Column of a component type, or null (tag, or not in this archetype).
  Column* ColumnOf(ComponentTypeId type) {
    auto c = columnOf_[type];
    return c < 0 ? nullptr : &columns_[static_cast<std::size_t>(c)];
  }
  std::vector<Column>& Columns() { return columns_; }
  ComponentTypeId ColumnType(std::size_t column) const { return columnTypes_[column]; }

  // Adds a row for the entity at its creation-order place, every column holding
  // a default value there; returns the row. Rows after it shift by one: the
  // caller re-points the moved entities (see RowsMovedFrom).
  std::size_t InsertRow(Entity entity, std::uint64_t sequence);
  // Marks the row deleted; the values stay until compaction.
  void KillRow(std::size_t row);
  bool WantsCompaction() const {
    return dead_ >= kCompactMinDeadRows && dead_ * 4 >= entities_.size();
  }
  // Removes the holes; the caller re-points every remaining entity.
  void Compact();

  std::int32_t& AddEdge(ComponentTypeId type) { return addEdges_[type]; }
  std::int32_t& RemoveEdge(ComponentTypeId type) { return removeEdges_[type]; }

 private:
  Signature signature_;
  std::uint32_t index_;
  std::vector<Entity> entities_;
  std::vector<std::uint64_t> sequences_;
  std::vector<Column> columns_;
  std::vector<ComponentTypeId> columnTypes_;
  std::array<std::int16_t, kMaxTypes> columnOf_{};
  std::array<std::int32_t, kMaxTypes> addEdges_{};
  std::array<std::int32_t, kMaxTypes> removeEdges_{};
  std::size_t dead_ = 0;
};

}  // namespace platform::ecs
