/*
 * Holds the one-way started and stop state behind a mutex and wakes the threads waiting for it.
 * exitCode_ doubles as the stop flag: it is empty until the first RequestStop and does not change
 * after that. All waiters share changed_, so each change notifies all of them.
 */
#include "platform/host/ApplicationLifetime.h"

namespace platform::host {

void ApplicationLifetime::RequestStop(int exitCode) {
  {
    std::lock_guard lock(mutex_);
    if (exitCode_) return;
    exitCode_ = exitCode;
  }
  // Called without the lock because request_stop runs registered callbacks on this thread, and one
  // that calls StopRequested would deadlock on mutex_.
  stopping_.request_stop();
  changed_.notify_all();
}

bool ApplicationLifetime::StopRequested() const {
  std::lock_guard lock(mutex_);
  return exitCode_.has_value();
}

int ApplicationLifetime::WaitForStopRequest() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return exitCode_.has_value(); });
  return *exitCode_;
}

std::optional<int> ApplicationLifetime::WaitForStopRequest(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, deadline, [&] { return exitCode_.has_value(); })) {
    return std::nullopt;
  }
  return *exitCode_;
}

void ApplicationLifetime::NotifyStarted() {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  changed_.notify_all();
}

bool ApplicationLifetime::WaitForStarted(std::stop_token cancel) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, cancel, [&] { return started_ || exitCode_.has_value(); });
  return started_ && !exitCode_.has_value() && !cancel.stop_requested();
}

}  // namespace platform::host
