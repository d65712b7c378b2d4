#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform::http {

// The connections that have not sent a whole first request head yet, oldest
// first, in two lists: those that have sent nothing (silent) and those whose
// head has begun (started). A newcomer displaces the oldest of them: from the
// busy mark a silent one that has waited the grace; at the cap, where the
// newcomer takes its place, the oldest started head, or else a silent one.
// A caller who keeps opening connections and sends nothing, or a part of a
// head, then churns only its own, while connections that sent a request, and
// new ones that send their head, keep being served. Each source (SourceKey)
// may be held to a bound of them, apart from its connections with a head.
// Holds at most one entry per open connection, so it is bounded by the
// connection cap.
class HeadlessConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // `maxPerSource`: the incomplete heads one source may hold (at least 1).
  explicit HeadlessConnections(std::size_t maxPerSource = SIZE_MAX);

  // Lists a silent connection of `source` waiting since `since`; `displace`
  // asks it to close and must return at once (it only hands the close to the
  // connection's thread); it is told whether the head had begun. Returns the
  // entry's id, never 0; 0 (nothing listed) when `bounded` and the source
  // holds its bound.
  std::uint64_t Add(Clock::time_point since, const std::string& source,
                    std::function<void(bool started)> displace, bool bounded = true);
  // The connection's head has begun; an id not listed is ignored.
  void MarkStarted(std::uint64_t id);
  // Idempotent; an id already displaced or 0 is ignored.
  void Remove(std::uint64_t id);
  // Displaces the oldest silent connection if it has waited at least
  // `minWait` by `now` (its `displace` runs outside the lock); false when
  // none has.
  bool DisplaceOldest(Clock::time_point now, Clock::duration minWait);
  // At the cap: displaces the oldest started head that has waited at least
  // `startedWait`, else the oldest silent connection that has waited
  // `silentWait`; false when neither has.
  bool DisplaceAtCap(Clock::time_point now, Clock::duration startedWait,
                     Clock::duration silentWait);
  std::size_t Size() const;
  std::size_t Started() const;

 private:
  struct Entry {
    Clock::time_point since;
    std::string source;
    std::function<void(bool)> displace;
  };
  using List = std::map<std::uint64_t, Entry>;
  // Takes the first entry of `list` out if it has waited `minWait`.
  bool TakeOldest(List& list, Clock::time_point now, Clock::duration minWait,
                  std::function<void(bool)>& displace);
  void Forget(const std::string& source);

  const std::size_t maxPerSource_;
  mutable std::mutex mutex_;  // guards the members below
  std::uint64_t nextId_ = 1;
  // Ids grow with each Add, so the first entry of each is the one listed first.
  List silent_;
  List started_;
  // Entries per source; only sources with an entry.
  std::unordered_map<std::string, std::size_t> perSource_;
};

}  // namespace platform::http
