#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace platform::http {

// The connections that have not sent their first request head yet, oldest
// first. When the server is busy a newcomer displaces the oldest of them:
// a caller who keeps opening connections and sends nothing then churns only
// its own, while connections that sent a request, and new ones that send
// their head at once, keep being served. Holds at most one entry per open
// connection, so it is bounded by the connection cap.
class HeadlessConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // Lists a connection waiting since `since`; `displace` asks it to close and
  // must return at once (it only hands the close to the connection's
  // thread). Returns the entry's id, never 0.
  std::uint64_t Add(Clock::time_point since, std::function<void()> displace);
  // Idempotent; an id already displaced or 0 is ignored.
  void Remove(std::uint64_t id);
  // Displaces the oldest connection if it has waited at least `minWait` by
  // `now` (its `displace` runs outside the lock); false when none has.
  bool DisplaceOldest(Clock::time_point now, Clock::duration minWait);
  std::size_t Size() const;

 private:
  struct Entry {
    Clock::time_point since;
    std::function<void()> displace;
  };
  mutable std::mutex mutex_;  // guards nextId_ and entries_
  std::uint64_t nextId_ = 1;
  // Ids grow with each Add, so the first entry is the one listed first.
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace platform::http
