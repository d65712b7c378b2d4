#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace relay {

// The "another player connected" notices of the players admitted in one service pass, held
// until the pass ends and then written recipient by recipient: each player's queue takes all
// of its notices at once while it is in cache, instead of every queue taking one notice per
// newcomer in turn (a full restart writes one notice per pair of players).
//
// A recipient's order is kept: each peer has a cursor into the log, and whatever else is sent
// to a peer first takes the notices still pending for it. A newcomer hears none of the notices
// logged before it (its handshake lists those players) and not its own. Bounded by the
// admissions of one pass; the cursors by the transport's peer ids.
class ConnectNotices {
 public:
  bool Empty() const { return ends_.empty(); }
  std::size_t Size() const { return ends_.size(); }
  // The peer hears none of the notices pending now.
  void MarkCurrent(std::int32_t peerId);
  // A newcomer's notice for the others; the newcomer itself is past it.
  void Add(std::int32_t peerId, std::span<const std::uint8_t> notice);
  // Hands `write` each notice still pending for the peer, in order, and marks them written.
  template <typename Write>
  void TakeFor(std::int32_t peerId, Write&& write) {
    if (ends_.empty() || peerId < 0) return;
    auto& cursor = Cursor(peerId);
    std::size_t from = cursor > base_ ? static_cast<std::size_t>(cursor - base_) : 0;
    for (; from < ends_.size(); ++from) {
      const std::size_t start = from == 0 ? 0 : ends_[from - 1];
      write(std::span<const std::uint8_t>(bytes_.data() + start, ends_[from] - start));
    }
    cursor = base_ + ends_.size();
  }
  // Every recipient has taken the pending notices: the log starts again empty.
  void Clear();

 private:
  std::uint64_t& Cursor(std::int32_t peerId);

  // Log positions are counted from the start and never reused: base_ is the first pending
  // notice's; a cursor at or below it has all of them still to take.
  std::uint64_t base_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
  std::vector<std::uint64_t> cursors_;
};

}  // namespace relay
