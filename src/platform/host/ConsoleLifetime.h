#pragma once

#include <thread>

#include "platform/host/ApplicationLifetime.h"

namespace platform::host {

// Turns SIGINT, SIGTERM and SIGQUIT into ApplicationLifetime::RequestStop(0).
// The signal handler only writes one byte to a pipe (async-signal-safe); a
// watcher thread reads it and requests the stop. Later signals are ignored
// while the stop is under way. The previous handlers come back at
// destruction. At most one instance may exist at a time.
class ConsoleLifetime {
 public:
  explicit ConsoleLifetime(ApplicationLifetime& lifetime);
  ~ConsoleLifetime();
  ConsoleLifetime(const ConsoleLifetime&) = delete;
  ConsoleLifetime& operator=(const ConsoleLifetime&) = delete;

 private:
  void Watch();

  ApplicationLifetime& lifetime_;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::thread watcher_;
};

}  // namespace platform::host
