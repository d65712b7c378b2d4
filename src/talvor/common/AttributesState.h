#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace talvor {

// A character's attributes: key to value in insertion order, shared read-only
// between copies. The default value holds no map, which peers tell apart from
// an empty one.
class AttributesState {
 public:
  using Entry = std::pair<std::uint8_t, float>;
  // The wire form counts the entries in one byte.
  static constexpr std::size_t kMaxEntries = 255;

  AttributesState() = default;
  // Throws std::length_error for more than kMaxEntries entries and
  // std::invalid_argument for a repeated key.
  explicit AttributesState(std::vector<Entry> entries);

  bool HasMap() const { return map_ != nullptr; }
  // The entries in order; empty when there is no map.
  const std::vector<Entry>& Entries() const;

  void Serialize(platform::io::ByteWriter& writer) const;
  // Replaces the map only after a complete read: a short message or a repeated
  // key throws platform::io::ReadError and leaves the state unchanged.
  void Deserialize(platform::io::ByteReader& reader);
  // Consumes one wire form without keeping it.
  static void Skip(platform::io::ByteReader& reader);

  // True for no change: a NaN difference and a difference of exactly
  // `tolerance` are no change.
  bool DeltaEquals(const AttributesState& other, float tolerance) const;

  friend bool operator==(const AttributesState& a, const AttributesState& b);

 private:
  static std::shared_ptr<const std::vector<Entry>> ReadMap(platform::io::ByteReader& reader);

  std::shared_ptr<const std::vector<Entry>> map_;
};

}  // namespace talvor
