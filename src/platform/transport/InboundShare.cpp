#include "platform/transport/InboundShare.h"

#include <algorithm>

namespace platform::transport {

namespace {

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
  previousCap_ = budget_;
}

void InboundShare::Advance(std::int64_t nowMs, std::size_t peers) {
  if (started_ && nowMs - sliceStartMs_ < sliceMs_) return;
  if (started_) {
    previousCap_ = cap_;
    scratch_.clear();
    for (const auto& d : demands_) scratch_.push_back(d.messages);
    cap_.messages = WaterLevel(scratch_, budget_.messages);
    scratch_.clear();
    for (const auto& d : demands_) scratch_.push_back(d.bytes);
    cap_.bytes = WaterLevel(scratch_, budget_.bytes);
    slice_++;
  }
  started_ = true;
  sliceStartMs_ = nowMs;
  demands_.clear();
  taken_ = {};
  const std::size_t n = std::max<std::size_t>(peers, 1);
  floor_ = {std::max<std::size_t>(budget_.messages / n, 1),
            std::max<std::size_t>(budget_.bytes / n, 1)};
  cap_.messages = std::max(cap_.messages, floor_.messages);
  cap_.bytes = std::max(cap_.bytes, floor_.bytes);
}

bool InboundShare::Admit(PeerSlot& slot, std::size_t messages, std::size_t bytes) {
  if (slot.slice != slice_) {
    // What the peer took past its cap in the slice just before is owed from this one.
    const bool previous = slot.slice + 1 == slice_;
    slot.messages = previous ? slot.messages - std::min(slot.messages, previousCap_.messages) : 0;
    slot.bytes = previous ? slot.bytes - std::min(slot.bytes, previousCap_.bytes) : 0;
    slot.slice = slice_;
    slot.refused = false;
    slot.demand = demands_.size();
    demands_.push_back({});
  }
  auto& demand = demands_[slot.demand];
  demand.messages += messages;
  demand.bytes += bytes;
  const bool underFloor = slot.messages < floor_.messages && slot.bytes < floor_.bytes;
  const bool underCap = slot.messages < cap_.messages && slot.bytes < cap_.bytes &&
                        taken_.messages < budget_.messages && taken_.bytes < budget_.bytes;
  if (!underFloor && !underCap) {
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
