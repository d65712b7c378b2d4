/*
 * Keeps peer due times in an array-backed min-heap, with position_ mapping each id back to its
 * heap slot. Set() adds, moves or drops an id, PopDue() takes the earliest, and both restore the
 * order by sifting. Sifting writes entries through Place(), so that heap_ and position_ change
 * together.
 */
#include "platform/transport/PeerSchedule.h"

namespace platform::transport {

std::int64_t PeerSchedule::DueOf(std::int32_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= position_.size()) return kNever;
  const std::int32_t at = position_[static_cast<std::size_t>(id)];
  return at == kAbsent ? kNever : heap_[static_cast<std::size_t>(at)].dueMs;
}

void PeerSchedule::Set(std::int32_t id, std::int64_t dueMs) {
  if (id < 0) return;
  const auto index = static_cast<std::size_t>(id);
  if (index >= position_.size()) {
    // Forgetting an id beyond the table must not grow it.
    if (dueMs == kNever) return;
    position_.resize(index + 1, kAbsent);
  }
  const std::int32_t at = position_[index];
  if (at == kAbsent) {
    if (dueMs == kNever) return;
    heap_.push_back({dueMs, id});
    position_[index] = static_cast<std::int32_t>(heap_.size() - 1);
    SiftUp(heap_.size() - 1);
    return;
  }
  const auto slot = static_cast<std::size_t>(at);
  if (dueMs == kNever) return Erase(slot);
  const std::int64_t old = heap_[slot].dueMs;
  heap_[slot].dueMs = dueMs;
  if (dueMs < old) {
    SiftUp(slot);
  } else if (dueMs > old) {
    SiftDown(slot);
  }
}

std::int32_t PeerSchedule::PopDue(std::int64_t nowMs) {
  // A time equal to nowMs already counts as due.
  if (heap_.empty() || heap_.front().dueMs > nowMs) return -1;
  const std::int32_t id = heap_.front().id;
  Erase(0);
  return id;
}

void PeerSchedule::Clear() {
  heap_.clear();
  position_.clear();
}

void PeerSchedule::Place(std::size_t at, Entry entry) {
  heap_[at] = entry;
  position_[static_cast<std::size_t>(entry.id)] = static_cast<std::int32_t>(at);
}

void PeerSchedule::SiftUp(std::size_t at) {
  const Entry entry = heap_[at];
  while (at > 0) {
    const std::size_t parent = (at - 1) / 2;
    if (heap_[parent].dueMs <= entry.dueMs) break;
    Place(at, heap_[parent]);
    at = parent;
  }
  Place(at, entry);
}

void PeerSchedule::SiftDown(std::size_t at) {
  const Entry entry = heap_[at];
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= size) break;
    // The smaller child moves up, since it becomes the parent of the other.
    if (child + 1 < size && heap_[child + 1].dueMs < heap_[child].dueMs) ++child;
    if (heap_[child].dueMs >= entry.dueMs) break;
    Place(at, heap_[child]);
    at = child;
  }
  Place(at, entry);
}

void PeerSchedule::Erase(std::size_t at) {
  position_[static_cast<std::size_t>(heap_[at].id)] = kAbsent;
  const Entry last = heap_.back();
  heap_.pop_back();
  if (at == heap_.size()) return;
  Place(at, last);
  // The last entry may come from another branch and be earlier than its new parent. In 1, 10, 2,
  // 11, 12, 3, 4, erasing 11 puts 4 under 10, so it rises; in other cases it has to sink.
  SiftUp(at);
  SiftDown(static_cast<std::size_t>(position_[static_cast<std::size_t>(last.id)]));
}

}  // namespace platform::transport
