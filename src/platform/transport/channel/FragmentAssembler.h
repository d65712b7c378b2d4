#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/transport/channel/SharedBudget.h"
#include "platform/transport/wire/Packets.h"

namespace platform::transport {

// Incomplete fragmented messages of one peer, keyed by fragment id. Counts and sizes are
// checked before anything is stored. Each stored part is a copy of its own size and the
// bytes really held count against the peer's share of the budget, so a peer holds no more
// than it sent. An incomplete message is forgotten once it is older than the time limit.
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

  // What Add would refuse the part for, without storing anything (None: it would be taken).
  DropReason Check(const ChanneledPacket& part, std::uint8_t channelId,
                   const SharedBudget& budget) const;
  // On Complete, `assembled` holds the whole message and `channelId` its channel.
  Result Add(const ChanneledPacket& part, std::uint8_t channelId, std::int64_t nowMs,
             SharedBudget& budget, std::vector<std::uint8_t>& assembled);
  // Forgets the messages that began before `nowMs - lifetimeMs`; returns how many.
  std::size_t Expire(std::int64_t nowMs, std::int64_t lifetimeMs, SharedBudget& budget);
  // When Expire() next forgets something, or the largest time when nothing is incomplete.
  std::int64_t NextExpiryMs(std::int64_t lifetimeMs) const {
    return live_ == 0 ? std::numeric_limits<std::int64_t>::max() : oldestMs_ + lifetimeMs + 1;
  }
  DropReason LastDropReason() const { return lastDrop_; }
  std::size_t BytesUsed() const { return used_; }
  std::size_t IncompleteCount() const { return live_; }
  void Clear(SharedBudget& budget);

 private:
  struct Part {
    std::uint16_t index = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct Entry {
    bool inUse = false;
    std::uint16_t id = 0;
    std::uint8_t channelId = 0;
    std::uint16_t total = 0;
    std::int64_t startedMs = 0;
    std::size_t bytes = 0;
    // Parts in arrival order, and which indexes have arrived.
    std::vector<Part> parts;
    std::vector<bool> seen;
  };

  Result Drop(DropReason reason) {
    lastDrop_ = reason;
    return Result::Dropped;
  }
  void Release(Entry& entry, SharedBudget& budget);
  // The index of the entry of message `id`, or npos; `freeIndex` the first unused one's (or
  // npos).
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t Find(std::uint16_t id, std::size_t& freeIndex) const;

  std::vector<Entry> entries_;
  std::size_t used_ = 0;
  std::size_t live_ = 0;
  std::int64_t oldestMs_ = 0;
  DropReason lastDrop_ = DropReason::None;
};

}  // namespace platform::transport
