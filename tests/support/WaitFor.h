#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace test_support {

// How long a test waits for something another thread does before it calls it lost.
inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(10);

// Waits (with a deadline, never a fixed sleep) until `done` holds, re-checking it whenever
// this thread may run. True if it held in time.
template <class P>
bool WaitFor(P&& done, std::chrono::milliseconds limit = kWaitDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits on `changed` (with `lock` held) until `done` holds, for state whose every change is
// announced on that condition variable. True if it held in time.
template <class Lock, class Condition, class P>
bool WaitFor(Condition& changed, Lock& lock, P&& done,
             std::chrono::milliseconds limit = kWaitDeadline) {
  return changed.wait_for(lock, limit, std::forward<P>(done));
}

}  // namespace test_support
