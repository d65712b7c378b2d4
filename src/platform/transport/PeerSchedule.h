#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace platform::transport {

// When each peer next has something to do (a ping, a resend, a timeout, a window to fill), by
// peer id: a binary min-heap with each id's position, so that moving a peer's time, popping
// the earliest and forgetting a peer cost O(log n), and an update serves the peers that are
// due instead of walking them all. Holds each id at most once; the position table grows to the
// largest id seen (ids are the endpoint's, reused, and bounded by its peer budget).
class PeerSchedule {
 public:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  // Sets when the peer is next due; kNever forgets it.
  void Set(std::int32_t id, std::int64_t dueMs);
  // Moves the peer's time earlier, never later (a peer not listed is listed).
  void Advance(std::int32_t id, std::int64_t dueMs) {
    if (dueMs < DueOf(id)) Set(id, dueMs);
  }
  void Remove(std::int32_t id) { Set(id, kNever); }
  // kNever for a peer not listed.
  std::int64_t DueOf(std::int32_t id) const;
  // The earliest time listed, kNever when none is.
  std::int64_t NextDueMs() const { return heap_.empty() ? kNever : heap_.front().dueMs; }
  // Unlists and returns the peer due first when it is due at nowMs, else -1.
  std::int32_t PopDue(std::int64_t nowMs);
  std::size_t Size() const { return heap_.size(); }
  void Clear();

 private:
  struct Entry {
    std::int64_t dueMs;
    std::int32_t id;
  };
  void Place(std::size_t at, Entry entry);
  void SiftUp(std::size_t at);
  void SiftDown(std::size_t at);
  void Erase(std::size_t at);

  std::vector<Entry> heap_;
  // Heap index by id, kAbsent for an id not listed.
  static constexpr std::int32_t kAbsent = -1;
  std::vector<std::int32_t> position_;
};

}  // namespace platform::transport
