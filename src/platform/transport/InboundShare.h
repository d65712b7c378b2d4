#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::transport {

// The endpoint's inbound work (messages and bytes handed to the owner), shared fairly among
// its peers. Time is cut into short slices, each of which admits about the endpoint's budget.
// A peer is always admitted while it has taken less than its floor in the slice (the budget
// divided by the peers, so light peers are served whatever the heavy ones do); above the
// floor, while it has taken less than the slice's cap and the slice's total is under the
// budget. The cap is the max-min fair share of the previous slice's demands (water-filling),
// so peers that want less than their share leave the rest to those that want more. A packet
// is admitted whole (a reliable packet may hold many messages); what a peer takes past its cap
// is carried into its next slice, so that over time no peer takes more than its share (a
// deficit round robin). Guarded by the endpoint's owner.
class InboundShare {
 public:
  // One peer's part of the share; it lives with the peer.
  struct PeerSlot {
    std::uint64_t slice = 0;
    std::size_t demand = 0;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    // Refused in `slice`: whatever it offers is refused until the slice ends, since nothing
    // Admit reads can shrink within a slice.
    bool refused = false;
  };

  void Configure(std::size_t messagesPerSecond, std::size_t bytesPerSecond, int sliceMs);
  // Starts a new slice once `nowMs` has left the current one; `peers` is how many the
  // endpoint lists (each one's floor is the budget divided by them).
  void Advance(std::int64_t nowMs, std::size_t peers);
  // Counts the peer's offer and, when admitted, its take; false when it must wait.
  bool Admit(PeerSlot& slot, std::size_t messages, std::size_t bytes);

  // Whether the peer's offers are refused for the rest of the current slice, which has not
  // ended by `nowMs`: a flood's messages can be dropped without being weighed one by one.
  bool ShutOut(const PeerSlot& slot, std::int64_t nowMs) const {
    return slot.refused && slot.slice == slice_ && nowMs - sliceStartMs_ < sliceMs_;
  }

  std::size_t CapMessages() const { return cap_.messages; }
  std::size_t FloorMessages() const { return floor_.messages; }

 private:
  struct Amount {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };

  Amount budget_;
  Amount floor_;
  Amount cap_;
  Amount previousCap_;
  Amount taken_;
  int sliceMs_ = 1;
  std::uint64_t slice_ = 1;
  std::int64_t sliceStartMs_ = 0;
  bool started_ = false;
  // What each peer active in the current slice offered, by PeerSlot::demand.
  std::vector<Amount> demands_;
  std::vector<std::size_t> scratch_;
};

}  // namespace platform::transport
