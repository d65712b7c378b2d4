#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "multiplayer/RelayValue.h"

namespace multiplayer {

// A map from value to value in insertion order, as the relay serializer
// writes and reads it. Keys match by type and value (arrays and maps never
// match another key); lookups are hashed so reading a long map stays linear.
class RelayMap {
 public:
  using Entry = std::pair<RelayValue, RelayValue>;

  // Throws std::invalid_argument for a null key or a key already present.
  void Add(RelayValue key, RelayValue value);
  const RelayValue* Find(const RelayValue& key) const;
  std::size_t Count() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  void Reserve(std::size_t count);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Same entries in the same order.
  friend bool operator==(const RelayMap& a, const RelayMap& b) { return a.entries_ == b.entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_multimap<std::size_t, std::size_t> byHash_;  // key hash -> entry index
};

}  // namespace multiplayer
