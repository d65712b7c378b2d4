#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::transport {

// The endpoint's inbound work (messages and bytes handed to the owner), shared fairly among
// its peers while the endpoint is behind. Refusing work costs the refused peer a resend (or an
// unreliable message) and buys nothing while the owner keeps up, so the share only refuses
// once the endpoint has been told it is behind (NoteBehind: its socket stayed unread while its
// owner worked), and for one slice after the last such note; and, since shedding lets the
// owner empty its socket again, for as long as each enforced slice is offered at least twice
// the budget.
//
// Time is cut into short slices, each of which admits about the endpoint's budget. A peer is
// admitted while what it has taken, with this packet, stays within its floor (the budget
// divided by the peers, so light peers are served whatever the heavy ones do); above the floor,
// while it stays within the slice's cap and the slice's total within the budget. The cap is
// the max-min fair share of the previous slice's demands (water-filling), so peers that want
// less than their share leave the rest to those that want more. A packet larger than the cap
// (a reliable packet may hold many messages) is taken whole only from a peer that owes
// nothing; what a peer has taken is paid back at one cap per slice that passes, whether it
// offers anything in those slices or not, so that over time no peer takes more than its share
// however it spaces its packets (a deficit round robin). Guarded by the endpoint's owner.
class InboundShare {
 public:
  // One peer's part of the share; it lives with the peer.
  struct PeerSlot {
    std::uint64_t slice = 0;
    std::size_t demand = 0;
    // Taken in `slice` and owed from before it, while the share was enforced.
    std::size_t messages = 0;
    std::size_t bytes = 0;
    // The cap of `slice`: what it pays back of the above.
    std::size_t capMessages = 0;
    std::size_t capBytes = 0;
    // Refused in `slice`: whatever it offers is refused until the slice ends, since nothing
    // Admit reads can shrink within a slice.
    bool refused = false;
  };

  void Configure(std::size_t messagesPerSecond, std::size_t bytesPerSecond, int sliceMs);
  // Starts a new slice once `nowMs` has left the current one; `peers` is how many the
  // endpoint lists (each one's floor is the budget divided by them).
  void Advance(std::int64_t nowMs, std::size_t peers);
  // The endpoint fell behind at `nowMs`: the share is enforced from now until a whole slice
  // has passed without another note.
  void NoteBehind(std::int64_t nowMs);
  // Counts the peer's offer and, when admitted, its take; false when it must wait.
  bool Admit(PeerSlot& slot, std::size_t messages, std::size_t bytes);

  // Counts an offer of a peer that is shut out (below) and was refused without Admit.
  void CountShed(const PeerSlot& slot, std::size_t messages, std::size_t bytes) {
    demands_[slot.demand].messages += messages;
    demands_[slot.demand].bytes += bytes;
  }
  // Whether the peer's offers are refused for the rest of the current slice, which has not
  // ended by `nowMs`: a flood's messages can be dropped without being weighed one by one.
  bool ShutOut(const PeerSlot& slot, std::int64_t nowMs) const {
    return slot.refused && slot.slice == slice_ && nowMs - sliceStartMs_ < sliceMs_;
  }

  int SliceMs() const { return sliceMs_; }
  bool Enforced() const { return enforced_; }
  // Slices in which the share was enforced, since the start.
  std::uint64_t EnforcedSlices() const { return enforcedSlices_; }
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
  Amount taken_;
  int sliceMs_ = 1;
  std::uint64_t slice_ = 1;
  std::int64_t sliceStartMs_ = 0;
  bool started_ = false;
  bool enforced_ = false;
  std::uint64_t enforcedSlices_ = 0;
  // Far enough back that a fresh endpoint is not behind.
  std::int64_t behindMs_ = -(std::int64_t{1} << 40);
  // What each peer active in the current slice offered, by PeerSlot::demand.
  std::vector<Amount> demands_;
  std::vector<std::size_t> scratch_;
};

}  // namespace platform::transport
