/*
 * Answers for one recipient's whole list by asking its introductions in turn; the dropping is done
 * by the header's templates.
 */
#include "relay/replication/outbox/RecipientIntroductions.h"

#include <algorithm>

namespace relay {

using platform::ecs::Entity;

Introduction& RecipientIntroductions::Add(std::shared_ptr<Introduction> introduction) {
  list_.push_back(std::move(introduction));
  return *list_.back();
}

bool RecipientIntroductions::Awaits(Entity entity, Entity scope) const {
  return std::any_of(list_.begin(), list_.end(),
                     [&](const auto& i) { return i->Awaits(entity, scope); });
}

bool RecipientIntroductions::AwaitsNoting(Entity entity, Entity scope, std::uint64_t components,
                                          std::size_t& newlyHeld) {
  bool awaits = false;
  for (const auto& introduction : list_) {
    // Stopping at the first match, as Awaits does, would leave later introductions without the
    // note, so the walk goes on to the end.
    if (introduction->AwaitsArrival(entity, scope, components, newlyHeld)) awaits = true;
  }
  return awaits;
}

std::size_t RecipientIntroductions::HeldBytes() const {
  std::size_t held = 0;
  for (const auto& introduction : list_) held += introduction->HeldBytes();
  return held;
}

}  // namespace relay
