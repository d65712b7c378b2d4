#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"

namespace talvor {

// The eight equipment slots of a character; 32 bytes on the wire.
class EquipmentState {
 public:
  static constexpr std::size_t kSlotCount = 8;
  static constexpr std::size_t kWireSize = kSlotCount * 4;
  using Slots = std::array<std::int32_t, kSlotCount>;

  EquipmentState() = default;
  explicit EquipmentState(const Slots& values) : values_(values) {}

  const Slots& Values() const { return values_; }

  void Serialize(platform::io::ByteWriter& writer) const;
  // Overwrites the slots in order; a short message leaves the slots read so
  // far overwritten and throws platform::io::ReadError.
  void Deserialize(platform::io::ByteReader& reader);

  bool DeltaEquals(const EquipmentState& other) const { return values_ == other.values_; }
  // h = 8, then h = (h * 397) ^ slot for each slot, in wrapping 32-bit arithmetic.
  std::int32_t GetHashCode() const;

  friend bool operator==(const EquipmentState& a, const EquipmentState& b) {
    return a.DeltaEquals(b);
  }

 private:
  Slots values_{};
};

}  // namespace talvor
