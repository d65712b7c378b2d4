/*
 * Tracks how far a list of entities has reached a recipient, and what must follow once they
 * arrive. Handed leaves a mark pairing a list position with the reliable count; Arrived drops the
 * marks that the delivered count has reached, moves delivered_ up to their position and gives out
 * the notes AwaitsArrival made for the entities in between. Written wipes notes that a part
 * already covers. Without a list, delivered_ above 0 means the whole scope arrived.
 */
#include "relay/replication/outbox/Introduction.h"

#include <tuple>

namespace relay {

using platform::ecs::Entity;

// The binary searches below hold only for lists in this order: index first, so 5 with generation 9
// comes before 6 with generation 1.
bool HandleLess(Entity a, Entity b) {
  return std::tie(a.index, a.generation) < std::tie(b.index, b.generation);
}

Introduction::Mark* Introduction::Marks::Back() {
  if (head_ < more_.size()) return &more_.back();
  return hasFirst_ ? &first_ : nullptr;
}

void Introduction::Marks::Push(const Mark& mark) {
  // first_ is filled only when no mark waits: Front reads it before more_, so filling it earlier
  // would put the newest mark first.
  if (Empty()) {
    more_.clear();
    head_ = 0;
    first_ = mark;
    hasFirst_ = true;
    return;
  }
  more_.push_back(mark);
}

void Introduction::Marks::Pop() {
  if (hasFirst_) {
    hasFirst_ = false;
  } else {
    ++head_;
  }
  if (Empty()) {
    more_.clear();
    head_ = 0;
  }
}

void Introduction::Marks::Clear() {
  hasFirst_ = false;
  head_ = 0;
  if (more_.capacity() > 0) more_ = {};
}

// Resets what Clear leaves standing; marks and notes must already be gone, or they would be
// applied to the new list.
void Introduction::Reuse(Entity scope, EntityList entities) {
  scope_ = scope;
  entities_ = std::move(entities);
  delivered_ = 0;
  inQueue_ = false;
  held_ = OwnCost();
}

void Introduction::Clear() {
  entities_.reset();
  marks_.Clear();
  if (leftOut_.capacity() > 0) leftOut_ = {};
  if (!noted_.empty() || noted_.bucket_count() > 1) noted_ = {};
}

std::size_t Introduction::OwnCost() { return sizeof(Introduction) + 2 * sizeof(void*); }

void Introduction::Handed(std::size_t end, std::uint64_t queued) {
  // Parts handed at the same count share a mark: ends 10 and 20 at count 7 leave only 20.
  if (Mark* last = marks_.Back(); last != nullptr && last->queued == queued) {
    last->end = end;
    return;
  }
  marks_.Push({end, queued});
}

namespace {
std::uint64_t Key(Entity e) { return (std::uint64_t{e.index} << 32) | e.generation; }
Entity FromKey(std::uint64_t key) {
  return Entity{static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key)};
}
}  // namespace

void Introduction::Arrived(std::optional<std::uint64_t> delivered, Due& due) {
  // With marks at 10 (count 5) and 20 (count 8), a delivered count of 6 pops only the first and
  // delivered_ becomes 10.
  while (!marks_.Empty() && (!delivered || marks_.Front().queued <= *delivered)) {
    const std::size_t end = marks_.Front().end;
    marks_.Pop();
    if (!entities_) {
      for (const auto& [key, components] : noted_) due.emplace_back(FromKey(key), components);
      noted_.clear();
      delivered_ = end;
      continue;
    }
    if (!leftOut_.empty()) {
      for (std::size_t i = delivered_; i < end; ++i) {
        if (leftOut_[i] == 0) continue;
        due.emplace_back((*entities_)[i], leftOut_[i]);
        leftOut_[i] = 0;
      }
    }
    delivered_ = std::max(delivered_, end);
  }
}

bool Introduction::Awaits(Entity entity, Entity scope) const {
  if (!entities_) return scope == scope_ && delivered_ == 0;
  const auto& list = *entities_;
  const auto from = list.begin() + static_cast<std::ptrdiff_t>(delivered_);
  return std::binary_search(from, list.end(), entity, HandleLess);
}

bool Introduction::AwaitsArrival(Entity entity, Entity scope, std::uint64_t components,
                                 std::size_t& newlyHeld) {
  if (!entities_) {
    if (scope != scope_ || delivered_ > 0) return false;
    if (components == 0) return true;
    auto [it, made] = noted_.try_emplace(Key(entity), 0);
    it->second |= components;
    if (made) {
      held_ += kNoteCost;
      newlyHeld += kNoteCost;
    }
    return true;
  }
  const auto& list = *entities_;
  const auto from = list.begin() + static_cast<std::ptrdiff_t>(delivered_);
  const auto it = std::lower_bound(from, list.end(), entity, HandleLess);
  if (it == list.end() || *it != entity) return false;
  if (components == 0) return true;
  // The table has a word for each listed entity and is charged once: 1,000 entities cost 8,000
  // bytes at the first note, later notes nothing.
  if (leftOut_.empty()) {
    leftOut_.assign(list.size(), 0);
    held_ += leftOut_.size() * sizeof(std::uint64_t);
    newlyHeld += leftOut_.size() * sizeof(std::uint64_t);
  }
  leftOut_[static_cast<std::size_t>(it - list.begin())] |= components;
  return true;
}

void Introduction::Written(std::size_t from, std::size_t to) {
  if (leftOut_.empty()) return;
  std::fill(leftOut_.begin() + static_cast<std::ptrdiff_t>(from),
            leftOut_.begin() + static_cast<std::ptrdiff_t>(to), 0);
}

}  // namespace relay
