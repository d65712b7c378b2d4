/*
 * Packs one peer's packets into a single buffer, each behind its 16-bit length, and picks the
 * bytes to send.
 */
#include "platform/transport/wire/MergeBuffer.h"

#include <cstring>

#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {

void MergeBuffer::Append(NetPeer& peer, std::span<const std::uint8_t> packet) {
  owner_ = &peer;
  // The packet must satisfy Fits(). A first one of 10 bytes has its length at byte 1, its data at
  // byte 3 and leaves size_ at 13.
  wire::StoreU16(&bytes_[size_], static_cast<std::uint16_t>(packet.size()));
  std::memcpy(&bytes_[size_ + kMergeEntryOverhead], packet.data(), packet.size());
  size_ += kMergeEntryOverhead + packet.size();
  count_++;
}

std::span<const std::uint8_t> MergeBuffer::Datagram(Dialect dialect,
                                                    std::uint8_t connectionNumber) {
  if (count_ == 1) {
    const std::size_t length = wire::LoadU16(&bytes_[kMergeHeaderSize]);
    // The span points into bytes_, so it must be used before the buffer is refilled.
    return {&bytes_[kMergeHeaderSize + kMergeEntryOverhead], length};
  }
  if (count_ == 0) return {};
  bytes_[0] = MakeHeader(dialect, PacketProperty::Merged, connectionNumber);
  return {bytes_.data(), size_};
}

}  // namespace platform::transport
