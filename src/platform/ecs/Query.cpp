/*
 * Keeps a query's matching archetypes up to date and counts its entities.
 */
#include "platform/ecs/Query.h"

namespace platform::ecs {

Query::Query(EntityStore& store, Signature with, QueryFilter filter)
    : store_(&store), with_(with), filter_(std::move(filter)) {
  plan_ = filter_.Resolve(store.GetSchema(), with_);
}

void Query::Refresh() {
  // The store only appends archetypes, so resuming at seen_ tests each one once.
  for (; seen_ < store_->ArchetypeCount(); ++seen_) {
    Archetype& a = store_->ArchetypeAt(seen_);
    if (plan_.Matches(a.GetSignature())) matching_.push_back(&a);
  }
}

std::size_t Query::Count() {
  Refresh();
  // Archetype totals would include entities with other keys.
  if (plan_.hasValue) {
    std::size_t n = 0;
    detail::WalkIndexed(*store_, plan_, [&](Archetype&, std::size_t) { ++n; });
    return n;
  }
  std::size_t n = 0;
  for (Archetype* a : matching_) n += a->LiveCount();
  return n;
}

}  // namespace platform::ecs
