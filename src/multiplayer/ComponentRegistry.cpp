/*
 * Keeps the ordered list of entries and blocks additions during a replay, since growing the vector
 * would invalidate the iterators of the loop in Accept.
 */
#include "multiplayer/ComponentRegistry.h"

namespace multiplayer {

void ComponentRegistryBase::Accept(IComponentRegistryCallback& callback) const {
  ++replaying_;
  // Lowers the depth even when a visitor throws. A depth, not a flag, keeps the registry locked
  // until the outermost of several nested replays ends.
  struct Leave {
    int& depth;
    ~Leave() { --depth; }
  } leave{replaying_};
  for (const auto& entry : replays_) callback.AcceptComponent(*this, entry);
}

std::vector<platform::ecs::TypeKey> ComponentRegistryBase::RegisteredTypes() const {
  std::vector<platform::ecs::TypeKey> types;
  types.reserve(replays_.size());
  for (const auto& e : replays_) types.push_back(e.type);
  return types;
}

void ComponentRegistryBase::CheckNotReplaying() const {
  if (replaying_ > 0) {
    throw std::logic_error(
        "Collection was modified; a registry cannot change while it is replayed");
  }
}

void ComponentRegistryBase::Append(ComponentEntry entry) {
  CheckNotReplaying();
  replays_.push_back(std::move(entry));
}

}  // namespace multiplayer
