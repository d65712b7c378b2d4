#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/transport/PacketBuffer.h"
#include "platform/transport/Packets.h"

namespace platform::transport {

// Reassembly memory shared by every peer of one endpoint, guarded by the endpoint's lock.
struct ReassemblyBudget {
  std::size_t perPeerLimit = 0;
  std::size_t totalLimit = 0;
  std::size_t totalUsed = 0;
};

// Incomplete fragmented messages of one peer, keyed by fragment id. Counts and sizes are
// checked before anything is stored, and stored bytes count against both budgets.
class FragmentAssembler {
 public:
  enum class Result { Incomplete, Complete, Dropped };
  enum class DropReason {
    None,
    ZeroTotal,
    PartOutOfRange,
    TooManyParts,
    ChannelMismatch,
    TotalMismatch,
    Duplicate,
    TooManyMessages,
    OverBudget
  };

  // On Complete, `assembled` holds the whole message and `channelId` its channel.
  Result Add(const ChanneledPacket& part, std::uint8_t channelId, PacketPool& pool,
             ReassemblyBudget& budget, std::vector<std::uint8_t>& assembled);
  DropReason LastDropReason() const { return lastDrop_; }
  std::size_t BytesUsed() const { return used_; }
  void Clear(PacketPool& pool, ReassemblyBudget& budget);

 private:
  struct Entry {
    bool inUse = false;
    std::uint16_t id = 0;
    std::uint8_t channelId = 0;
    std::uint16_t total = 0;
    std::uint16_t received = 0;
    std::size_t bytes = 0;
    std::vector<PacketPtr> parts;
  };

  Result Drop(DropReason reason) {
    lastDrop_ = reason;
    return Result::Dropped;
  }
  void Release(Entry& entry, PacketPool& pool, ReassemblyBudget& budget);

  std::vector<Entry> entries_;
  std::size_t used_ = 0;
  DropReason lastDrop_ = DropReason::None;
};

}  // namespace platform::transport
