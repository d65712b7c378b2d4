#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/host/ApplicationLifetime.h"
#include "platform/host/HostedService.h"
#include "platform/host/SingleThreadContext.h"
#include "platform/logging/Logger.h"
#include "relay/server/RelayServer.h"

namespace relay {

// Runs the relay on its own thread: the start hands the relay's start and its loop to the
// relay thread and returns at once; the stop cancels the loop, waits for it to end, stops
// the relay and ends the relay thread.
class RelayServerBackgroundService : public platform::host::IHostedService {
 public:
  // Called once when the relay's start or loop ends with an error: the host stops.
  using FailureHandler = std::function<void()>;

  // With `lifetime`, the loop begins (and says it runs) only once every hosted service has
  // started: a later one that fails the start (the web port taken) leaves no relay that
  // claimed to run.
  RelayServerBackgroundService(RelayServer& server, platform::logging::Logger logger,
                               FailureHandler onFailure = {},
                               platform::host::ApplicationLifetime* lifetime = nullptr);
  ~RelayServerBackgroundService() override;
  RelayServerBackgroundService(const RelayServerBackgroundService&) = delete;
  RelayServerBackgroundService& operator=(const RelayServerBackgroundService&) = delete;

  void StartAsync(std::stop_token cancellation) override;
  void StopAsync(std::stop_token cancellation) override;
  std::string Name() const override { return "RelayServerBackgroundService"; }

  platform::host::SingleThreadContext& RelayThread() { return relayThread_; }
  // Becomes ready once the relay started (or failed to).
  std::shared_future<void> Started() const { return started_; }

 private:
  void Execute();

  RelayServer& server_;
  platform::logging::Logger logger_;
  FailureHandler onFailure_;
  platform::host::ApplicationLifetime* lifetime_;
  platform::host::SingleThreadContext relayThread_;
  std::stop_source stop_;
  std::promise<void> startedPromise_;
  std::shared_future<void> started_;
  std::mutex mutex_;  // guards execution_ and stopped_
  std::thread execution_;
  bool stopped_ = false;
};

}  // namespace relay
