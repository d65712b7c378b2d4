#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/host/SingleThreadContext.h"

namespace platform::host {

// The deadline after a tick that was due at `due` and finished at `now`: one
// period later, or one period after `now` when that is already past, so a
// slow tick skips the ticks it missed instead of running them back to back.
std::chrono::steady_clock::time_point NextTickDeadline(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::nanoseconds period);

// A repeating tick on a SingleThreadContext. Start and Cancel may be called
// from any thread; after Cancel returns on the owner thread no further tick
// runs, and from another thread at most the tick already running finishes.
// Destroy the timer before its context (it cancels itself on destruction).
class PeriodicTimer {
 public:
  PeriodicTimer(SingleThreadContext& context, std::chrono::nanoseconds period,
                std::function<void()> tick);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  void Start();
  void Cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::host
