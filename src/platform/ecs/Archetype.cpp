/*
 * Stores the rows of one archetype as parallel arrays: entities, creation numbers and one column
 * per component type. Inserting, killing and compacting must treat all of them alike, since a row
 * number addresses the same entity in each. Killing only leaves a hole, and compaction later
 * closes the holes without changing the order.
 */
#include "platform/ecs/Archetype.h"

#include <algorithm>
#include <memory>

#include "platform/ecs/Schema.h"

namespace platform::ecs {

Archetype::Archetype(const Schema& schema, const Signature& signature, std::uint32_t index)
    : signature_(signature), index_(index) {
  columnOf_.fill(-1);
  addEdges_.fill(kNoEdge);
  removeEdges_.fill(kNoEdge);
  for (std::size_t t = 0; t < schema.Count(); ++t) {
    if (!signature.test(t)) continue;
    const TypeInfo& info = schema.Info(static_cast<ComponentTypeId>(t));
    // Other kinds stay in the signature but get no column, so their lookup entry remains -1.
    if (info.kind != TypeKind::Component) continue;
    columnOf_[t] = static_cast<std::int16_t>(columns_.size());
    columns_.emplace_back(*info.ops);
    columnTypes_.push_back(static_cast<ComponentTypeId>(t));
  }
}

std::size_t Archetype::InsertRow(Entity entity, std::uint64_t sequence) {
  std::size_t row = entities_.size();
  // Newer entities append. An older one goes before the first higher number: 5 into 3, 7, 9 lands
  // at row 1.
  if (!sequences_.empty() && sequences_.back() > sequence) {
    row = static_cast<std::size_t>(
        std::upper_bound(sequences_.begin(), sequences_.end(), sequence) - sequences_.begin());
  }
  entities_.insert(entities_.begin() + static_cast<std::ptrdiff_t>(row), entity);
  sequences_.insert(sequences_.begin() + static_cast<std::ptrdiff_t>(row), sequence);
  for (auto& column : columns_) column.OpenAt(row);
  return row;
}

void Archetype::KillRow(std::size_t row) {
  // Killing a row twice must not count it twice in dead_.
  if (entities_[row].IsNull()) return;
  entities_[row] = kNullEntity;
  ++dead_;
}

void Archetype::Compact() {
  if (dead_ == 0) return;
  const std::size_t count = entities_.size();
  auto keep = std::make_unique<bool[]>(count);
  // Flags are taken before entities_ is overwritten, so columns and row arrays drop the same rows.
  for (std::size_t r = 0; r < count; ++r) keep[r] = !entities_[r].IsNull();
  for (auto& column : columns_) column.Compact(keep.get(), count);
  std::size_t w = 0;
  for (std::size_t r = 0; r < count; ++r) {
    if (!keep[r]) continue;
    entities_[w] = entities_[r];
    sequences_[w] = sequences_[r];
    ++w;
  }
  entities_.resize(w);
  sequences_.resize(w);
  dead_ = 0;
}

}  // namespace platform::ecs
