#pragma once

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "multiplayer/PendingActionSchedulerBase.h"

namespace web::routing {

// How long a web request waits for the relay thread before answering 503.
inline constexpr std::chrono::seconds kRelayCallTimeout{5};

// The relay thread did not run a handed-over call in time (it is not
// running, or stopping); the route pipeline answers 503 with a Warning.
class RelayThreadUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `function(context)` on the scheduler's owner thread (the relay
// thread) and waits for its result, at most `timeout` or until `stop`.
template <class Scheduler, class F>
auto RunOnRelayThread(Scheduler& scheduler, F&& function,
                      std::chrono::steady_clock::duration timeout = kRelayCallTimeout,
                      std::stop_token stop = {}) {
  try {
    return scheduler.RunSynchronouslyWithin(multiplayer::WaitLimit{timeout, std::move(stop)},
                                            std::forward<F>(function));
  } catch (const multiplayer::SchedulerWaitAbandonedError& e) {
    throw RelayThreadUnavailable(e.what());
  }
}

}  // namespace web::routing
