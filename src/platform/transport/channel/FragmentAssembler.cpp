/*
 * Rebuilds messages from fragments arriving in any order and charges what it stores to a budget.
 * Add first runs Check, which stores nothing, then finds or opens the message's entry and copies
 * the payload in; the last missing part makes it join the parts by index and release the entry.
 * Expire and Clear release unfinished entries the same way. Each entry sums its own charges, so
 * Release gives back what was taken for it, and freed slots are reused rather than erased.
 */
#include "platform/transport/channel/FragmentAssembler.h"

#include <algorithm>
#include <limits>

#include "platform/transport/wire/Limits.h"

namespace platform::transport {

namespace {

// What the heap keeps beside each allocation, so that the count follows real memory.
constexpr std::size_t kAllocationOverhead = 16;
// A message's bookkeeping: its arrival bits and the slot of its part list.
std::size_t MessageCost(std::size_t total) { return (total + 7) / 8 + kAllocationOverhead * 2; }
// A part's entry in the list, counted twice over for the list's growth.
constexpr std::size_t kPartSlotCost = 64;
// One stored part: its list entry and its own allocation.
std::size_t PartCost(std::size_t payload) { return kPartSlotCost + kAllocationOverhead + payload; }

}  // namespace

// The scan cannot stop at the first free slot: released entries leave gaps, so the message may sit
// behind one.
std::size_t FragmentAssembler::Find(std::uint16_t id, std::size_t& freeIndex) const {
  freeIndex = npos;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e.inUse && e.id == id) return i;
    if (!e.inUse && freeIndex == npos) freeIndex = i;
  }
  return npos;
}

FragmentAssembler::DropReason FragmentAssembler::Check(const ChanneledPacket& part,
                                                       std::uint8_t channelId,
                                                       const SharedBudget& budget) const {
  const std::size_t total = part.fragmentsTotal;
  if (total == 0) return DropReason::ZeroTotal;
  if (part.fragmentPart >= total) return DropReason::PartOutOfRange;
  // A message that could not fit the peer's budget even with empty parts never completes.
  if (total > kMaxFragmentsPerMessage ||
      MessageCost(total) + total * PartCost(0) > budget.perPeerLimit) {
    return DropReason::TooManyParts;
  }
  std::size_t freeIndex = npos;
  const std::size_t found = Find(part.fragmentId, freeIndex);
  const Entry* entry = found == npos ? nullptr : &entries_[found];
  // A 1,000-byte part costs 64 + 16 + 1,000 = 1,080; if it opens a 10-part message, MessageCost
  // adds (10 + 7) / 8 + 32 = 34.
  std::size_t cost = PartCost(part.payload.size());
  if (entry) {
    if (entry->channelId != channelId) return DropReason::ChannelMismatch;
    // Must precede the `seen` lookup: `seen` has entry->total bits, while fragmentPart was only
    // checked against this part's own total.
    if (entry->total != total) return DropReason::TotalMismatch;
    if (entry->seen[part.fragmentPart]) return DropReason::Duplicate;
  } else {
    if (freeIndex == npos && entries_.size() >= kMaxIncompleteMessagesPerPeer) {
      return DropReason::TooManyMessages;
    }
    cost += MessageCost(total);
  }
  if (!budget.Fits(used_, cost)) return DropReason::OverBudget;
  return DropReason::None;
}

FragmentAssembler::Result FragmentAssembler::Add(const ChanneledPacket& part,
                                                 std::uint8_t channelId, std::int64_t nowMs,
                                                 SharedBudget& budget,
                                                 std::vector<std::uint8_t>& assembled) {
  if (const auto reason = Check(part, channelId, budget); reason != DropReason::None) {
    return Drop(reason);
  }
  const std::size_t total = part.fragmentsTotal;
  std::size_t freeIndex = npos;
  const std::size_t found = Find(part.fragmentId, freeIndex);
  // Has to match the cost Check tested against the budget, so it is worked out before a new entry
  // is opened.
  const std::size_t cost = PartCost(part.payload.size()) + (found == npos ? MessageCost(total) : 0);
  Entry* entry = found == npos ? nullptr : &entries_[found];
  if (!entry) {
    entry = freeIndex == npos ? &entries_.emplace_back() : &entries_[freeIndex];
    entry->inUse = true;
    entry->id = part.fragmentId;
    entry->channelId = channelId;
    entry->total = static_cast<std::uint16_t>(total);
    entry->startedMs = nowMs;
    entry->bytes = 0;
    entry->parts.clear();
    entry->seen.assign(total, false);
    // With nothing live, oldestMs_ is left over from earlier messages and must not enter the
    // minimum.
    oldestMs_ = live_ == 0 ? nowMs : std::min(oldestMs_, nowMs);
    live_++;
  }
  entry->parts.push_back(Part{part.fragmentPart, {part.payload.begin(), part.payload.end()}});
  entry->seen[part.fragmentPart] = true;
  entry->bytes += cost;
  budget.Take(used_, cost);

  // Check refuses duplicates and out-of-range indexes, so a count equal to the total means every
  // index is present.
  if (entry->parts.size() < entry->total) return Result::Incomplete;
  std::sort(entry->parts.begin(), entry->parts.end(),
            [](const Part& a, const Part& b) { return a.index < b.index; });
  assembled.clear();
  for (const auto& p : entry->parts)
    assembled.insert(assembled.end(), p.bytes.begin(), p.bytes.end());
  Release(*entry, budget);
  return Result::Complete;
}

std::size_t FragmentAssembler::Expire(std::int64_t nowMs, std::int64_t lifetimeMs,
                                      SharedBudget& budget) {
  // Completing a message does not raise oldestMs_, so it may be too early; that costs one scan,
  // which corrects it. The comparison is strict: begun at 1000 with a lifetime of 500, a message
  // stays at 1500 and goes at 1501, as NextExpiryMs says.
  if (live_ == 0 || nowMs - oldestMs_ <= lifetimeMs) return 0;
  std::size_t expired = 0;
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (auto& e : entries_) {
    if (!e.inUse) continue;
    if (nowMs - e.startedMs > lifetimeMs) {
      Release(e, budget);
      expired++;
    } else {
      oldest = std::min(oldest, e.startedMs);
    }
  }
  oldestMs_ = oldest;
  return expired;
}

void FragmentAssembler::Release(Entry& entry, SharedBudget& budget) {
  // The memory goes back to the heap: a finished or forgotten message keeps none of it.
  std::vector<Part>().swap(entry.parts);
  std::vector<bool>().swap(entry.seen);
  // The entry's sum is returned before it is zeroed.
  budget.Give(used_, entry.bytes);
  entry.bytes = 0;
  entry.inUse = false;
  live_--;
}

void FragmentAssembler::Clear(SharedBudget& budget) {
  for (auto& e : entries_) {
    if (e.inUse) Release(e, budget);
  }
}

}  // namespace platform::transport
