#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace relay {

// A one-to-one map that can be looked up from either side. Every change goes
// through Add, Clear or a view, so (a, b) is on the forward side exactly when
// (b, a) is on the reverse side. No lock of its own: its owner serialises
// access.
template <class TForwardKey, class TReverseKey>
class BiMap {
  using ForwardMap = std::unordered_map<TForwardKey, TReverseKey>;
  using ReverseMap = std::unordered_map<TReverseKey, TForwardKey>;

 public:
  // One side of the map: its own dictionary and the opposite one. A view of
  // a const map (kMutable false) offers the lookups only.
  template <class TKey, class TValue, bool kMutable>
  class Indexer {
    using ThisMap = std::unordered_map<TKey, TValue>;
    using OtherMap = std::unordered_map<TValue, TKey>;
    using ThisRef = std::conditional_t<kMutable, ThisMap&, const ThisMap&>;
    using OtherRef = std::conditional_t<kMutable, OtherMap&, const OtherMap&>;

   public:
    Indexer(ThisRef self, OtherRef other) : self_(&self), other_(&other) {}

    // Throws std::out_of_range when the key is absent.
    const TValue& Get(const TKey& key) const {
      const auto it = self_->find(key);
      if (it == self_->end()) throw std::out_of_range("The given key was not present in the BiMap");
      return it->second;
    }
    bool TryGetValue(const TKey& key, TValue& value) const {
      const auto it = self_->find(key);
      if (it == self_->end()) return false;
      value = it->second;
      return true;
    }
    std::optional<TValue> TryGet(const TKey& key) const {
      const auto it = self_->find(key);
      if (it == self_->end()) return std::nullopt;
      return it->second;
    }
    bool ContainsKey(const TKey& key) const { return self_->contains(key); }
    std::size_t Count() const { return self_->size(); }
    // A copy, so the caller may change the map while it walks them.
    std::vector<TKey> Keys() const {
      std::vector<TKey> keys;
      keys.reserve(self_->size());
      for (const auto& [key, value] : *self_) keys.push_back(key);
      return keys;
    }
    // Walks the pairs of this side without copying; the map must not change
    // meanwhile.
    auto begin() const { return std::as_const(*self_).begin(); }
    auto end() const { return std::as_const(*self_).end(); }

    // Pairs `key` with `value`, first dropping the pair that holds `key` on
    // this side and the pair that holds `value` on the other.
    void Set(const TKey& key, const TValue& value) requires kMutable {
      Remove(key);
      if (const auto it = other_->find(value); it != other_->end()) {
        self_->erase(it->second);
        other_->erase(it);
      }
      self_->emplace(key, value);
      other_->emplace(value, key);
    }

    // Removes the key and its partner; false, with no change, when absent.
    bool Remove(const TKey& key, TValue* removed = nullptr) requires kMutable {
      const auto it = self_->find(key);
      if (it == self_->end()) return false;
      if (removed != nullptr) *removed = it->second;
      other_->erase(it->second);
      self_->erase(it);
      return true;
    }

   private:
    std::conditional_t<kMutable, ThisMap*, const ThisMap*> self_;
    std::conditional_t<kMutable, OtherMap*, const OtherMap*> other_;
  };

  // Adds (t1, t2); throws std::invalid_argument naming "t1" or "t2" (forward
  // side checked first) when a key is already in use, changing nothing.
  void Add(const TForwardKey& t1, const TReverseKey& t2) {
    if (forward_.contains(t1)) {
      throw std::invalid_argument("Duplicate key found in BiMap (Parameter 't1')");
    }
    if (reverse_.contains(t2)) {
      throw std::invalid_argument("Duplicate key found in BiMap (Parameter 't2')");
    }
    forward_.emplace(t1, t2);
    reverse_.emplace(t2, t1);
  }

  void Clear() {
    forward_.clear();
    reverse_.clear();
  }

  Indexer<TForwardKey, TReverseKey, true> Forward() { return {forward_, reverse_}; }
  Indexer<TReverseKey, TForwardKey, true> Reverse() { return {reverse_, forward_}; }
  Indexer<TForwardKey, TReverseKey, false> Forward() const { return {forward_, reverse_}; }
  Indexer<TReverseKey, TForwardKey, false> Reverse() const { return {reverse_, forward_}; }

 private:
  ForwardMap forward_;
  ReverseMap reverse_;
};

}  // namespace relay
