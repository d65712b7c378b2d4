#include "platform/transport/InboundShare.h"

#include <algorithm>

namespace platform::transport {

namespace {

// An enforced slice offered this many budgets: the flood goes on.
constexpr std::size_t kFloodedBudgets = 2;

// The largest per-peer amount that, given to every demand above it, keeps the sum of all
// demands within `budget`; the whole budget when every demand fits.
std::size_t WaterLevel(std::vector<std::size_t>& demands, std::size_t budget) {
  std::sort(demands.begin(), demands.end());
  std::size_t remaining = budget;
  for (std::size_t i = 0; i < demands.size(); ++i) {
    const std::size_t share = remaining / (demands.size() - i);
    if (demands[i] > share) return share;
    remaining -= demands[i];
  }
  return budget;
}

// What is left of `owed` once `slices` slices have each paid back `perSlice`.
std::size_t PayBack(std::size_t owed, std::uint64_t slices, std::size_t perSlice) {
  if (perSlice == 0 || slices >= owed / perSlice + 1) return 0;
  return owed - static_cast<std::size_t>(slices) * perSlice;
}

}  // namespace

void InboundShare::Configure(std::size_t messagesPerSecond, std::size_t bytesPerSecond,
                             int sliceMs) {
  sliceMs_ = std::max(sliceMs, 1);
  const auto perSlice = [this](std::size_t perSecond) {
    return std::max<std::size_t>(perSecond / 1000 * static_cast<std::size_t>(sliceMs_), 1);
  };
  budget_ = {perSlice(messagesPerSecond), perSlice(bytesPerSecond)};
  floor_ = budget_;
  cap_ = budget_;
}

void InboundShare::Advance(std::int64_t nowMs, std::size_t peers) {
  if (started_ && nowMs - sliceStartMs_ < sliceMs_) return;
  if (started_) {
    Amount offered;
    for (const auto& d : demands_) {
      offered.messages += d.messages;
      offered.bytes += d.bytes;
    }
    // Shedding empties the socket, so the notes stop while a flood goes on: an enforced
    // slice offered far more than the budget keeps the share for the next one.
    const bool flooded = enforced_ && (offered.messages >= kFloodedBudgets * budget_.messages ||
                                       offered.bytes >= kFloodedBudgets * budget_.bytes);
    scratch_.clear();
    for (const auto& d : demands_) scratch_.push_back(d.messages);
    cap_.messages = WaterLevel(scratch_, budget_.messages);
    scratch_.clear();
    for (const auto& d : demands_) scratch_.push_back(d.bytes);
    cap_.bytes = WaterLevel(scratch_, budget_.bytes);
    // Every slice that passed counts, those in which nobody offered anything too: a peer's
    // debt is paid back by time, not by its coming back.
    slice_ += static_cast<std::uint64_t>((nowMs - sliceStartMs_) / sliceMs_);
    // Behind during the slice that ends (not one long before an idle spell): the next one is
    // enforced as well.
    enforced_ = (flooded && nowMs - sliceStartMs_ < 2 * sliceMs_) ||
                (behindMs_ >= sliceStartMs_ && nowMs - behindMs_ < 2 * sliceMs_);
  }
  started_ = true;
  sliceStartMs_ = nowMs;
  if (enforced_) enforcedSlices_++;
  demands_.clear();
  taken_ = {};
  const std::size_t n = std::max<std::size_t>(peers, 1);
  floor_ = {std::max<std::size_t>(budget_.messages / n, 1),
            std::max<std::size_t>(budget_.bytes / n, 1)};
  cap_.messages = std::max(cap_.messages, floor_.messages);
  cap_.bytes = std::max(cap_.bytes, floor_.bytes);
}

void InboundShare::NoteBehind(std::int64_t nowMs) {
  behindMs_ = nowMs;
  if (enforced_) return;
  enforced_ = true;
  enforcedSlices_++;
}

bool InboundShare::Admit(PeerSlot& slot, std::size_t messages, std::size_t bytes) {
  if (slot.slice != slice_) {
    // Its own slice pays back at that slice's cap, the slices after it (offered in or not)
    // at the current one.
    const std::uint64_t idle = slot.slice == 0 ? 0 : slice_ - slot.slice - 1;
    slot.messages = PayBack(PayBack(slot.messages, 1, slot.capMessages), idle, cap_.messages);
    slot.bytes = PayBack(PayBack(slot.bytes, 1, slot.capBytes), idle, cap_.bytes);
    slot.capMessages = cap_.messages;
    slot.capBytes = cap_.bytes;
    slot.slice = slice_;
    slot.refused = false;
    slot.demand = demands_.size();
    demands_.push_back({});
  }
  auto& demand = demands_[slot.demand];
  demand.messages += messages;
  demand.bytes += bytes;
  if (!enforced_) {
    // The owner keeps up: whatever comes is work it can afford.
    taken_.messages += messages;
    taken_.bytes += bytes;
    return true;
  }
  // The packet is weighed whole: a peer near its floor does not get a large packet through
  // on the strength of what it took so far.
  const bool withinFloor =
      slot.messages + messages <= floor_.messages && slot.bytes + bytes <= floor_.bytes;
  const bool roomInSlice = taken_.messages < budget_.messages && taken_.bytes < budget_.bytes;
  const bool withinCap =
      slot.messages + messages <= cap_.messages && slot.bytes + bytes <= cap_.bytes &&
      taken_.messages + messages <= budget_.messages && taken_.bytes + bytes <= budget_.bytes;
  // A packet larger than the cap could never fit it: it goes through once the peer owes
  // nothing, and is paid back over the slices after.
  const bool clear = slot.messages == 0 && slot.bytes == 0 && roomInSlice;
  if (!withinFloor && !withinCap && !clear) {
    slot.refused = true;
    return false;
  }
  slot.messages += messages;
  slot.bytes += bytes;
  taken_.messages += messages;
  taken_.bytes += bytes;
  return true;
}

}  // namespace platform::transport
