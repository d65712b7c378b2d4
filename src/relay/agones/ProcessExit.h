#pragma once

#include <atomic>

#include "platform/host/ApplicationLifetime.h"

namespace relay::agones {

// The one way the orchestration module ends the process: from whatever thread asks, the logs
// are flushed and the host is told to stop, so services stop in order and main returns the
// exit code. Never a raw exit from an arbitrary thread.
class IProcessExit {
 public:
  virtual ~IProcessExit() = default;
  virtual void Exit(int exitCode) = 0;
};

class HostProcessExit final : public IProcessExit {
 public:
  explicit HostProcessExit(platform::host::ApplicationLifetime& lifetime) : lifetime_(lifetime) {}
  // The first request's exit code wins; later ones do nothing.
  void Exit(int exitCode) override;

 private:
  platform::host::ApplicationLifetime& lifetime_;
  std::atomic<bool> requested_{false};
};

}  // namespace relay::agones
