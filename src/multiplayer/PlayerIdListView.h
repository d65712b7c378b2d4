#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "multiplayer/Ids.h"

namespace multiplayer {

// PlayerIds as they stand in a received message (u16 little-endian each),
// read in place so that routing a message copies nothing.
class PlayerIdListView {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PlayerId;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = PlayerId;

    Iterator() = default;
    Iterator(const std::uint8_t* at) : at_(at) {}
    PlayerId operator*() const {
      return PlayerId(static_cast<std::uint16_t>(at_[0] | at_[1] << 8));
    }
    Iterator& operator++() {
      at_ += PlayerId::kWireSize;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const std::uint8_t* at_ = nullptr;
  };

  PlayerIdListView() = default;
  // `bytes` must hold a whole number of PlayerIds.
  explicit PlayerIdListView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t Count() const { return bytes_.size() / PlayerId::kWireSize; }
  bool Empty() const { return bytes_.empty(); }
  PlayerId operator[](std::size_t index) const { return *Iterator(&bytes_[index * 2]); }
  Iterator begin() const { return Iterator(bytes_.data()); }
  Iterator end() const { return Iterator(bytes_.data() + Count() * PlayerId::kWireSize); }
  bool Contains(PlayerId id) const;

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace multiplayer
