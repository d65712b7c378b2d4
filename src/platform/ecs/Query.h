#pragma once

#include <cstddef>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/ecs/EntityStore.h"
#include "platform/ecs/QueryFilter.h"

namespace platform::ecs {

namespace detail {

// Calls f(archetype, row) for every live row of the matching archetypes, in
// creation order (archetypes are merged by creation number).
template <class F>
void WalkArchetypes(std::span<Archetype* const> archetypes, std::vector<std::size_t>& cursors,
                    F&& f) {
  if (archetypes.size() == 1) {
    Archetype& a = *archetypes[0];
    for (std::size_t r = 0; r < a.Rows(); ++r) {
      if (a.IsAlive(r)) f(a, r);
    }
    return;
  }
  cursors.assign(archetypes.size(), 0);
  for (;;) {
    std::size_t best = archetypes.size();
    std::uint64_t bestSequence = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < archetypes.size(); ++i) {
      Archetype& a = *archetypes[i];
      while (cursors[i] < a.Rows() && !a.IsAlive(cursors[i])) ++cursors[i];
      if (cursors[i] < a.Rows() && a.SequenceAt(cursors[i]) < bestSequence) {
        best = i;
        bestSequence = a.SequenceAt(cursors[i]);
      }
    }
    if (best == archetypes.size()) return;
    f(*archetypes[best], cursors[best]++);
  }
}

// Calls f(archetype, row) for the entities under the plan's index key whose
// archetype matches, in creation order.
template <class F>
void WalkIndexed(EntityStore& store, const QueryPlan& plan, F&& f) {
  IndexBase* index = store.IndexOf(plan.valueType);
  auto entries = store.LookupRaw(plan.valueType, plan.keyType, plan.key.data());
  index->Freeze();
  struct Thaw {
    IndexBase* index;
    ~Thaw() { index->Thaw(); }
  } thaw{index};
  for (const IndexEntry& entry : entries) {
    Archetype* archetype = nullptr;
    std::size_t row = 0;
    if (!store.Locate(entry.entity, archetype, row)) continue;
    if (!plan.Matches(archetype->GetSignature())) continue;
    f(*archetype, row);
  }
}

template <class T>
std::remove_const_t<T>* ColumnValue(EntityStore& store, Archetype& archetype, std::size_t row,
                                    ComponentTypeId type) {
  Column* column = archetype.ColumnOf(type);
  if (column == nullptr) {
    throw MissingComponentError("A query walk asks for " + store.GetSchema().Info(type).name +
                                ", which its entities do not carry");
  }
  if constexpr (!std::is_const_v<T>) store.MarkChanged(archetype.EntityAt(row), type);
  return static_cast<std::remove_const_t<T>*>(column->At(row));
}

}  // namespace detail

// A query over a set of component types with a filter. It is live: it keeps
// the list of matching archetypes and extends it as the world gains
// archetypes, so a query built once sees every later change. Walks run in
// creation order; the world's structure may not change during a walk (use a
// command buffer). Values given as non-const references may be changed in
// place.
class Query {
 public:
  Query(EntityStore& store, Signature with, QueryFilter filter = {});

  template <class... Ts>
  static Query Over(EntityStore& store, QueryFilter filter = {}) {
    Signature with;
    (with.set(store.TypeOf<std::remove_const_t<Ts>>()), ...);
    return Query(store, with, std::move(filter));
  }

  EntityStore& Store() const { return *store_; }
  const QueryFilter& Filter() const { return filter_; }
  const Signature& Components() const { return with_; }
  const QueryPlan& Plan() const { return plan_; }

  std::size_t Count();

  // f(Entity)
  template <class F>
  void ForEachEntity(F&& f) {
    Walk([&](Archetype& a, std::size_t row) { f(a.EntityAt(row)); });
  }

  // f(Entity, Ts&...); every T must be among the query's components or filter.
  template <class... Ts, class F>
  void ForEach(F&& f) {
    EntityStore& store = *store_;
    const ComponentTypeId types[] = {store.TypeOf<std::remove_const_t<Ts>>()..., 0};
    Walk([&](Archetype& a, std::size_t row) {
      Invoke<Ts...>(f, a, row, types, std::index_sequence_for<Ts...>{});
    });
  }

  // f(archetype, row) over the matching rows.
  template <class F>
  void Walk(F&& f) {
    Refresh();
    EntityStore::WalkGuard guard(*store_);
    if (plan_.hasValue) {
      detail::WalkIndexed(*store_, plan_, f);
    } else if (!matching_.empty()) {
      detail::WalkArchetypes(matching_, cursors_, f);
    }
  }

 private:
  template <class... Ts, class F, std::size_t... I>
  void Invoke(F& f, Archetype& a, std::size_t row, const ComponentTypeId* types,
              std::index_sequence<I...>) {
    f(a.EntityAt(row), *detail::ColumnValue<Ts>(*store_, a, row, types[I])...);
  }
  void Refresh();

  EntityStore* store_;
  Signature with_;
  QueryFilter filter_;
  QueryPlan plan_;
  std::vector<Archetype*> matching_;
  std::size_t seen_ = 0;
  std::vector<std::size_t> cursors_;
};

// A one-off walk without keeping a query: the same order and rules as Query,
// with per-thread scratch so that repeated walks do not allocate.
template <class F>
void WalkMatching(EntityStore& store, const QueryPlan& plan, F&& f) {
  EntityStore::WalkGuard guard(store);
  if (plan.hasValue) {
    detail::WalkIndexed(store, plan, f);
    return;
  }
  thread_local std::vector<Archetype*> matching;
  thread_local std::vector<std::size_t> cursors;
  // Nested walks on one thread must not share the scratch lists.
  std::vector<Archetype*> local;
  thread_local int depth = 0;
  std::vector<Archetype*>& list = depth == 0 ? matching : local;
  ++depth;
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{depth};
  list.clear();
  for (std::size_t i = 0; i < store.ArchetypeCount(); ++i) {
    Archetype& a = store.ArchetypeAt(i);
    if (a.LiveCount() > 0 && plan.Matches(a.GetSignature())) list.push_back(&a);
  }
  if (list.empty()) return;
  std::vector<std::size_t> localCursors;
  detail::WalkArchetypes(list, depth == 1 ? cursors : localCursors, f);
}

}  // namespace platform::ecs
