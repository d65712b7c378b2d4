/*
 * Reads and writes the headers that precede a relay event's payload. The writer emits the code
 * byte itself, while the reader expects it to be consumed already and takes it as an argument. The
 * player list is present on the wire only for TargetPlayers, so both sides branch on the target
 * byte.
 */
#include "multiplayer/CustomRelayEventHeader.h"

#include <limits>
#include <stdexcept>

namespace multiplayer {

CustomRelayEventHeader GetCustomRelayEventHeader(platform::io::ByteReader& reader,
                                                 RelayMessageCode code) {
  CustomRelayEventHeader header;
  header.eventCode = code;
  header.sender = PlayerId::Read(reader);
  // The byte is not checked against the table; an unknown value is kept as it is and read as
  // having no list.
  header.target = static_cast<RelayEventTarget>(reader.ReadU8());
  if (header.target == RelayEventTarget::TargetPlayers) {
    const std::size_t count = reader.ReadU16();
    header.targetPlayerIds = PlayerIdListView(reader.ReadBytes(count * PlayerId::kWireSize));
  }
  return header;
}

void PutCustomRelayEventHeader(platform::io::ByteWriter& writer, RelayMessageCode code,
                               PlayerId sender, RelayEventTarget target,
                               std::span<const PlayerId> targetPlayers) {
  const bool listed = target == RelayEventTarget::TargetPlayers;
  // Checked before the first write, so a refused list leaves the writer untouched.
  if (listed && targetPlayers.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw std::length_error("a custom relay event lists at most 65535 target players");
  }
  writer.WriteU8(ToByte(code));
  sender.Write(writer);
  writer.WriteU8(static_cast<std::uint8_t>(target));
  if (!listed) return;
  writer.WriteU16(static_cast<std::uint16_t>(targetPlayers.size()));
  for (const PlayerId id : targetPlayers) id.Write(writer);
}

void PutServerRpcEventHeader(platform::io::ByteWriter& writer, RelayMessageCode eventCode) {
  if (!IsServerRpcEvent(eventCode)) {
    throw std::out_of_range(
        "Event code must be between MinServerRpcEvent and MaxServerRpcEvent (Parameter "
        "'eventCode')");
  }
  writer.WriteU8(ToByte(eventCode));
}

}  // namespace multiplayer
