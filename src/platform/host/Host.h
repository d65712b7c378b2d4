#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "platform/host/ApplicationLifetime.h"
#include "platform/host/HostedService.h"

namespace platform::host {

// Exit code of Run when a service failed to start or to stop.
inline constexpr int kHostFailureExitCode = 1;
inline constexpr std::chrono::seconds kDefaultShutdownTimeout{30};

struct HostOptions {
  // Turn SIGINT/SIGTERM/SIGQUIT into an orderly stop while Run runs.
  bool useConsoleLifetime = true;
  // How long stopping may take before the services' stop tokens are stopped.
  std::chrono::milliseconds shutdownTimeout = kDefaultShutdownTimeout;
};

// Runs hosted services: starts them in registration order, waits for a stop
// request, stops the started ones in reverse order.
class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Before Run only.
  void AddHostedService(std::shared_ptr<IHostedService> service);

  ApplicationLifetime& Lifetime() { return lifetime_; }
  // Any thread. A request that comes before or during the start skips the
  // services not yet started; the started ones are stopped as usual.
  void RequestStop(int exitCode = 0) { lifetime_.RequestStop(exitCode); }

  // Start, wait for a stop request, stop. A failing start is logged, the
  // services already started are stopped in reverse, and the result is
  // kHostFailureExitCode. Otherwise the requested exit code (0 for signals),
  // or kHostFailureExitCode when a service failed to stop. Call once.
  int Run();

 private:
  bool StartAll();
  bool StopStarted();

  HostOptions options_;
  ApplicationLifetime lifetime_;
  std::vector<std::shared_ptr<IHostedService>> services_;
  std::size_t started_ = 0;
  bool ran_ = false;
};

}  // namespace platform::host
