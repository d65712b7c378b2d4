#include "platform/http/HeadlessConnections.h"

#include <utility>

namespace platform::http {

std::uint64_t HeadlessConnections::Add(Clock::time_point since, std::function<void()> displace) {
  std::lock_guard lock(mutex_);
  const auto id = nextId_++;
  entries_.emplace(id, Entry{since, std::move(displace)});
  return id;
}

void HeadlessConnections::Remove(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

bool HeadlessConnections::DisplaceOldest(Clock::time_point now, Clock::duration minWait) {
  std::function<void()> displace;
  {
    std::lock_guard lock(mutex_);
    const auto oldest = entries_.begin();
    if (oldest == entries_.end() || now - oldest->second.since < minWait) return false;
    displace = std::move(oldest->second.displace);
    entries_.erase(oldest);
  }
  displace();
  return true;
}

std::size_t HeadlessConnections::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace platform::http
