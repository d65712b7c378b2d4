#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace relay {

// The "another player connected" notices of the players admitted lately, held for a few
// connects and then written recipient by recipient: each player's queue takes all of its
// pending notices at once while it is in cache, instead of every queue taking one notice per
// newcomer in turn (a full restart writes one notice per pair of players).
//
// A recipient's order is kept: each peer has a cursor into the log, and whatever else is sent
// to a peer first takes the notices still pending for it. A newcomer hears none of the notices
// logged before it (its handshake lists those players) and not its own. The log holds the
// notices of at most kMaxPending connects; the cursors are one per transport peer id.
class ConnectNotices {
 public:
  // Connects whose notices wait at most: the owner writes them out once this many wait.
  static constexpr std::size_t kMaxPending = 32;

  bool Empty() const { return ends_.empty(); }
  bool Full() const { return ends_.size() >= kMaxPending; }
  // The peer hears none of the notices pending now.
  void MarkCurrent(std::int32_t peerId);
  // A newcomer's notice for the others; the newcomer itself is past it.
  void Add(std::int32_t peerId, std::span<const std::uint8_t> notice);
  // Hands `see` each notice still pending for the peer, in order; nothing is marked.
  template <typename See>
  void ForEachPendingFor(std::int32_t peerId, See&& see) const {
    if (peerId < 0) return;
    for (std::size_t from = FirstFor(peerId); from < ends_.size(); ++from) see(At(from));
  }
  // Hands `write` each notice still pending for the peer, in order, and marks them written.
  template <typename Write>
  void TakeFor(std::int32_t peerId, Write&& write) {
    if (ends_.empty() || peerId < 0) return;
    std::size_t from = FirstFor(peerId);
    Cursor(peerId) = base_ + ends_.size();
    for (; from < ends_.size(); ++from) write(At(from));
  }
  // Every recipient has taken the pending notices: the log starts again empty.
  void Clear();

 private:
  std::uint64_t& Cursor(std::int32_t peerId);
  std::span<const std::uint8_t> At(std::size_t index) const {
    const std::size_t start = index == 0 ? 0 : ends_[index - 1];
    return {bytes_.data() + start, ends_[index] - start};
  }
  // Index of the first pending notice the peer has not taken.
  std::size_t FirstFor(std::int32_t peerId) const {
    const auto at = static_cast<std::size_t>(peerId);
    if (peerId < 0 || at >= cursors_.size() || cursors_[at] <= base_) return 0;
    return static_cast<std::size_t>(cursors_[at] - base_);
  }

  // Log positions are counted from the start and never reused: base_ is the first pending
  // notice's; a cursor at or below it has all of them still to take.
  std::uint64_t base_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
  std::vector<std::uint64_t> cursors_;
};

}  // namespace relay
