/*
 * Checks, encodes and compares a character's attribute list. The constructor and ReadMap both
 * refuse repeated keys and keep the count within one byte, so Serialize and DeltaEquals can rely
 * on that. A stored list is never modified: Deserialize swaps the pointer, and copies sharing the
 * old list keep it.
 */
#include "talvor/common/AttributesState.h"

#include <bitset>
#include <cmath>
#include <stdexcept>
#include <string>

namespace talvor {

namespace {
const std::vector<AttributesState::Entry> kNoEntries;
}  // namespace

AttributesState::AttributesState(std::vector<Entry> entries) {
  if (entries.size() > kMaxEntries) {
    throw std::length_error("An attributes state holds at most 255 entries, not " +
                            std::to_string(entries.size()));
  }
  // A key is one byte, so 256 bits cover every value and test cannot go out of range.
  std::bitset<256> seen;
  for (const auto& [key, value] : entries) {
    if (seen.test(key)) {
      throw std::invalid_argument("Attribute key " + std::to_string(key) + " is repeated");
    }
    seen.set(key);
  }
  map_ = std::make_shared<const std::vector<Entry>>(std::move(entries));
}

const std::vector<AttributesState::Entry>& AttributesState::Entries() const {
  return map_ ? *map_ : kNoEntries;
}

void AttributesState::Serialize(platform::io::ByteWriter& writer) const {
  const auto& entries = Entries();
  // Without a map this writes the count 0, which Deserialize turns into an empty map, so the wire
  // form does not keep the difference.
  writer.WriteU8(static_cast<std::uint8_t>(entries.size()));
  for (const auto& [key, value] : entries) {
    writer.WriteU8(key);
    writer.WriteF32(value);
  }
}

std::shared_ptr<const std::vector<AttributesState::Entry>> AttributesState::ReadMap(
    platform::io::ByteReader& reader) {
  const std::uint8_t count = reader.ReadU8();
  std::vector<Entry> entries;
  entries.reserve(count);
  std::bitset<256> seen;
  for (std::uint8_t i = 0; i < count; ++i) {
    const std::uint8_t key = reader.ReadU8();
    const float value = reader.ReadF32();
    if (seen.test(key)) {
      throw platform::io::ReadError("Attribute key " + std::to_string(key) +
                                    " appears twice in one attributes state");
    }
    seen.set(key);
    entries.emplace_back(key, value);
  }
  return std::make_shared<const std::vector<Entry>>(std::move(entries));
}

void AttributesState::Deserialize(platform::io::ByteReader& reader) { map_ = ReadMap(reader); }

void AttributesState::Skip(platform::io::ByteReader& reader) { (void)ReadMap(reader); }

bool AttributesState::DeltaEquals(const AttributesState& other, float tolerance) const {
  if (!map_) return !other.map_;
  if (!other.map_) return false;
  if (map_->size() != other.map_->size()) return false;
  // Keys are unique and the sizes match, so finding each key in the other list proves the key sets
  // equal, whatever their order.
  for (const auto& [key, value] : *map_) {
    const Entry* match = nullptr;
    for (const auto& candidate : *other.map_) {
      if (candidate.first == key) {
        match = &candidate;
        break;
      }
    }
    if (match == nullptr) return false;
    // With a tolerance of 0.01, going from 1.0 to 1.005 is no change and from 1.0 to 1.02 is one.
    if (std::fabs(value - match->second) > tolerance) return false;
  }
  return true;
}

bool operator==(const AttributesState& a, const AttributesState& b) {
  // Copies sharing one list are equal here even if it holds a NaN; below, unlike in DeltaEquals,
  // the order of entries counts.
  if (a.map_ == b.map_) return true;
  if (!a.map_ || !b.map_) return false;
  return *a.map_ == *b.map_;
}

}  // namespace talvor
