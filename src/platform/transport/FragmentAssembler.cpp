/*
 * Rebuilds one peer's fragmented messages from parts that may arrive in any order. Add() checks a
 * part against its message and both memory limits, then stores a copy in a pooled buffer; the last
 * missing part triggers the join and Release(). Each entry records what it was charged, so
 * releasing it refunds the peer's and the shared totals by the same amount.
 */
#include "platform/transport/FragmentAssembler.h"

#include <cstring>

#include "platform/transport/Limits.h"

namespace platform::transport {

namespace {

// What one stored part costs: its buffer and its slot in the entry's part list.
constexpr std::size_t kPartCost = sizeof(PacketBuffer);
constexpr std::size_t kSlotCost = sizeof(PacketPtr);

}  // namespace

FragmentAssembler::Result FragmentAssembler::Add(const ChanneledPacket& part,
                                                 std::uint8_t channelId, PacketPool& pool,
                                                 ReassemblyBudget& budget,
                                                 std::vector<std::uint8_t>& assembled) {
  const std::size_t total = part.fragmentsTotal;
  if (total == 0) return Drop(DropReason::ZeroTotal);
  if (part.fragmentPart >= total) return Drop(DropReason::PartOutOfRange);
  // A message whose slot list and first part alone exceed the peer's limit could never be stored.
  if (total > kMaxFragmentsPerMessage || total * kSlotCost + kPartCost > budget.perPeerLimit) {
    return Drop(DropReason::TooManyParts);
  }

  Entry* entry = nullptr;
  Entry* freeEntry = nullptr;
  for (auto& e : entries_) {
    if (e.inUse && e.id == part.fragmentId) {
      entry = &e;
      break;
    }
    if (!e.inUse && !freeEntry) freeEntry = &e;
  }
  // The first part also pays for the whole slot list: of three parts, the first costs kPartCost +
  // 3 * kSlotCost, the others kPartCost each.
  std::size_t cost = kPartCost;
  if (entry) {
    if (entry->channelId != channelId) return Drop(DropReason::ChannelMismatch);
    if (entry->total != total) return Drop(DropReason::TotalMismatch);
    // A filled slot means the part has arrived; refusing repeats keeps `received` a count of
    // distinct parts.
    if (entry->parts[part.fragmentPart]) return Drop(DropReason::Duplicate);
  } else {
    if (!freeEntry && entries_.size() >= kMaxIncompleteMessagesPerPeer) {
      return Drop(DropReason::TooManyMessages);
    }
    cost += total * kSlotCost;
  }
  // Nothing has been changed up to here, so a refused part leaves its message as it was.
  if (used_ + cost > budget.perPeerLimit || budget.totalUsed + cost > budget.totalLimit) {
    return Drop(DropReason::OverBudget);
  }

  if (!entry) {
    // Growing the vector may move the entries, but no pointer to one is held at this point.
    if (!freeEntry) freeEntry = &entries_.emplace_back();
    entry = freeEntry;
    entry->inUse = true;
    entry->id = part.fragmentId;
    entry->channelId = channelId;
    entry->total = static_cast<std::uint16_t>(total);
    entry->received = 0;
    entry->bytes = 0;
    entry->parts.clear();
    entry->parts.resize(total);
  }
  PacketPtr copy = pool.Acquire();
  std::memcpy(copy->bytes.data(), part.payload.data(), part.payload.size());
  copy->size = part.payload.size();
  entry->parts[part.fragmentPart] = std::move(copy);
  entry->received++;
  entry->bytes += cost;
  used_ += cost;
  budget.totalUsed += cost;

  if (entry->received < entry->total) return Result::Incomplete;
  assembled.clear();
  // Slot order is part order, whatever the order of arrival.
  for (const auto& p : entry->parts) {
    assembled.insert(assembled.end(), p->bytes.begin(),
                     p->bytes.begin() + static_cast<std::ptrdiff_t>(p->size));
  }
  Release(*entry, pool, budget);
  return Result::Complete;
}

// The entry stays in the vector, marked free, for a later message to reuse.
void FragmentAssembler::Release(Entry& entry, PacketPool& pool, ReassemblyBudget& budget) {
  for (auto& p : entry.parts) pool.Release(std::move(p));
  entry.parts.clear();
  used_ -= entry.bytes;
  budget.totalUsed -= entry.bytes;
  entry.bytes = 0;
  entry.inUse = false;
}

// Without this call, a discarded assembler's charges would stay in the shared total.
void FragmentAssembler::Clear(PacketPool& pool, ReassemblyBudget& budget) {
  for (auto& e : entries_) {
    if (e.inUse) Release(e, pool, budget);
  }
}

}  // namespace platform::transport
