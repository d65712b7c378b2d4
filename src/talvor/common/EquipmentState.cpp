/*
 * Reads and writes the slots in fixed order with no count, and folds them into a hash that depends
 * on that order.
 */
#include "talvor/common/EquipmentState.h"

namespace talvor {

void EquipmentState::Serialize(platform::io::ByteWriter& writer) const {
  for (std::int32_t value : values_) writer.WriteI32(value);
}

void EquipmentState::Deserialize(platform::io::ByteReader& reader) {
  for (std::int32_t& value : values_) value = reader.ReadI32();
}

std::int32_t EquipmentState::GetHashCode() const {
  // Unsigned so that overflow wraps; a first slot of 0 turns 8 into 3176.
  std::uint32_t h = kSlotCount;
  for (std::int32_t value : values_) h = (h * 397u) ^ static_cast<std::uint32_t>(value);
  return static_cast<std::int32_t>(h);
}

}  // namespace talvor
