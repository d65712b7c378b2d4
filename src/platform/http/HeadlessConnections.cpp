/*
 * Keeps waiting connections under growing ids in two ordered maps, so begin() is the one listed
 * first. Add enters a connection as silent, MarkStarted moves it to the started map, and Remove or
 * a displacement takes it out. The per-source counts span both maps and change with them under the
 * mutex.
 */
#include "platform/http/HeadlessConnections.h"

#include <algorithm>
#include <utility>

namespace platform::http {

HeadlessConnections::HeadlessConnections(std::size_t maxPerSource)
    : maxPerSource_(std::max<std::size_t>(1, maxPerSource)) {}

std::uint64_t HeadlessConnections::Add(Clock::time_point since, const std::string& source,
                                       std::function<void(bool)> displace, bool bounded) {
  std::lock_guard lock(mutex_);
  auto& count = perSource_[source];
  // The bound is at least 1, so a refused source already had a count and operator[] leaves no zero
  // entry behind.
  if (bounded && count >= maxPerSource_) return 0;
  ++count;
  const auto id = nextId_++;
  silent_.emplace(id, Entry{since, source, std::move(displace)});
  return id;
}

void HeadlessConnections::MarkStarted(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Moving the map node keeps the id, so the entry keeps its place by age, and its source's count
  // stays right.
  auto node = silent_.extract(id);
  if (!node.empty()) started_.insert(std::move(node));
}

void HeadlessConnections::Forget(const std::string& source) {
  const auto it = perSource_.find(source);
  if (it != perSource_.end() && --it->second == 0) perSource_.erase(it);
}

void HeadlessConnections::Remove(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  auto node = silent_.extract(id);
  if (node.empty()) node = started_.extract(id);
  if (!node.empty()) Forget(node.mapped().source);
}

bool HeadlessConnections::TakeOldest(List& list, Clock::time_point now, Clock::duration minWait,
                                     std::function<void(bool)>& displace) {
  const auto oldest = list.begin();
  // Only the first entry is looked at: with a minWait of 50 ms, one that has waited 40 ms stays
  // and one at 50 ms is taken.
  if (oldest == list.end() || now - oldest->second.since < minWait) return false;
  displace = std::move(oldest->second.displace);
  // Reads the source from the entry, so it must precede the erase.
  Forget(oldest->second.source);
  list.erase(oldest);
  return true;
}

bool HeadlessConnections::DisplaceOldest(Clock::time_point now, Clock::duration minWait) {
  std::function<void(bool)> displace;
  {
    std::lock_guard lock(mutex_);
    if (!TakeOldest(silent_, now, minWait, displace)) return false;
  }
  // Runs after mutex_ is released, so a callback that calls Remove would not deadlock; its id is
  // already unlisted.
  displace(false);
  return true;
}

bool HeadlessConnections::DisplaceAtCap(Clock::time_point now, Clock::duration startedWait,
                                        Clock::duration silentWait) {
  std::function<void(bool)> displace;
  bool started = true;
  {
    std::lock_guard lock(mutex_);
    if (!TakeOldest(started_, now, startedWait, displace)) {
      started = false;
      if (!TakeOldest(silent_, now, silentWait, displace)) return false;
    }
  }
  displace(started);
  return true;
}

std::size_t HeadlessConnections::Size() const {
  std::lock_guard lock(mutex_);
  return silent_.size() + started_.size();
}

std::size_t HeadlessConnections::Started() const {
  std::lock_guard lock(mutex_);
  return started_.size();
}

}  // namespace platform::http
