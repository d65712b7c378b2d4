/*
 * Gives the identifiers their text forms, and the packed network id its hash and wire form.
 */
#include "multiplayer/Ids.h"

#include <fmt/format.h>

namespace multiplayer {

std::string ArchetypeId::ToString() const { return fmt::format("ArchetypeId[{}]", value_); }

std::string AreaId::ToString() const {
  if (value_ == 0) return "AreaId.Invalid";
  return fmt::format("AreaId[{}]", value_);
}

std::string PlayerId::ToString() const {
  if (value_ == 0) return "PlayerId.Server";
  return fmt::format("PlayerId[{}]", value_);
}

std::int32_t NetworkId::Hash() const {
  // Unsigned arithmetic lets the product wrap; creator 2 and sequence 5 give 794 ^ 5 = 799.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(creator_) * 397u ^
                                   static_cast<std::uint32_t>(sequence_));
}

std::string NetworkId::ToString() const {
  // The formatter takes its arguments by reference, which a packed member must not be bound to.
  const std::int32_t sequence = sequence_;
  return fmt::format("NetId[{}, {}]", Creator().ToString(), sequence);
}

void NetworkId::Write(platform::io::ByteWriter& writer) const {
  writer.WriteU16(creator_);
  writer.WriteI32(sequence_);
}

NetworkId NetworkId::Read(platform::io::ByteReader& reader) {
  // Separate statements fix the read order, which call arguments would leave unspecified.
  const PlayerId creator = PlayerId::Read(reader);
  const std::int32_t sequence = reader.ReadI32();
  return NetworkId(creator, sequence);
}

std::string NetworkedComponentId::ToString() const { return fmt::format("{}", value_); }

}  // namespace multiplayer
