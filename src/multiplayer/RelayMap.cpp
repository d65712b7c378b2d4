/*
 * Keeps entries in insertion order in a vector and finds them through a hash index of positions,
 * so Find compares only entries that share a hash.
 */
#include "multiplayer/RelayMap.h"

#include <stdexcept>

namespace multiplayer {

void RelayMap::Add(RelayValue key, RelayValue value) {
  if (key.IsNull()) throw std::invalid_argument("Value cannot be null. (Parameter 'key')");
  // Keys that never match another, such as arrays, skip the index and the duplicate check, so two
  // equal arrays can both be added.
  if (key.ComparesAsKey()) {
    if (Find(key) != nullptr) {
      throw std::invalid_argument("An item with the same key has already been added.");
    }
    byHash_.emplace(key.KeyHash(), entries_.size());
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

const RelayValue* RelayMap::Find(const RelayValue& key) const {
  if (!key.ComparesAsKey()) return nullptr;
  const auto [first, last] = byHash_.equal_range(key.KeyHash());
  for (auto it = first; it != last; ++it) {
    const Entry& entry = entries_[it->second];
    if (entry.first.SameKeyAs(key)) return &entry.second;
  }
  return nullptr;
}

void RelayMap::Reserve(std::size_t count) {
  entries_.reserve(count);
  byHash_.reserve(count);
}

}  // namespace multiplayer
