#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace platform::host {

// The one way to end the process in order: any thread (a signal watcher, an
// idle-shutdown timer, a failing service) calls RequestStop; the host's Run
// wakes, stops its services in reverse and returns the exit code.
class ApplicationLifetime {
 public:
  // Safe from any thread; the first request's exit code wins, later requests
  // do nothing.
  void RequestStop(int exitCode = 0);
  bool StopRequested() const;
  // Stopped together with RequestStop: for loops that should end early.
  std::stop_token StoppingToken() const { return stopping_.get_token(); }
  // Blocks until a stop is requested; returns its exit code.
  int WaitForStopRequest();
  // As above with a deadline; std::nullopt when it passed first.
  std::optional<int> WaitForStopRequest(std::chrono::steady_clock::time_point deadline);

  // The host's: every service has started. Any thread.
  void NotifyStarted();
  // Blocks until every service has started (true), or a stop is requested or `cancel`
  // stops first (false): for work that must not begin, or say it runs, while a later
  // service may still fail the start.
  bool WaitForStarted(std::stop_token cancel);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<int> exitCode_;
  bool started_ = false;
  std::stop_source stopping_;
};

}  // namespace platform::host
