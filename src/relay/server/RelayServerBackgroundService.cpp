/*
 * Carries the relay through its life on two threads: StartAsync only spawns the execution thread,
 * which blocks on the futures of work done on the relay thread. StopAsync reverses this in a fixed
 * order, cancelling and joining before the server and the relay thread are stopped. The mutex
 * makes start and stop exclude each other, and a stopped service cannot start again.
 */
#include "relay/server/RelayServerBackgroundService.h"

#include <exception>

namespace relay {

RelayServerBackgroundService::RelayServerBackgroundService(
    RelayServer& server, platform::logging::Logger logger, FailureHandler onFailure,
    platform::host::ApplicationLifetime* lifetime)
    : server_(server),
      logger_(std::move(logger)),
      onFailure_(std::move(onFailure)),
      lifetime_(lifetime),
      relayThread_("relay"),
      started_(startedPromise_.get_future().share()) {
  relayThread_.Start();
}

RelayServerBackgroundService::~RelayServerBackgroundService() { StopAsync({}); }

void RelayServerBackgroundService::StartAsync(std::stop_token) {
  logger_.Information("Starting relay server...");
  std::lock_guard lock(mutex_);
  if (execution_.joinable() || stopped_) return;
  execution_ = std::thread([this] { Execute(); });
}

void RelayServerBackgroundService::Execute() {
  const std::stop_token token = stop_.get_token();
  bool startSignalled = false;
  try {
    server_.StartAsync(relayThread_, token).get();
    startedPromise_.set_value();
    startSignalled = true;
    // A false result ends the thread with the server started but no loop; StopAsync then stops the
    // server.
    if (lifetime_ != nullptr && !lifetime_->WaitForStarted(token)) return;
    server_.RunAsync(relayThread_, token).get();
  } catch (const std::exception& e) {
    // A promise takes one result: after set_value, set_exception would itself throw, so a loop
    // failure skips it.
    if (!startSignalled) startedPromise_.set_exception(std::current_exception());
    logger_.Error(e, "The relay server failed");
    if (onFailure_ && !token.stop_requested()) onFailure_();
  }
}

void RelayServerBackgroundService::StopAsync(std::stop_token) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  // A service that never started (an earlier service refused the start) has nothing to say.
  const bool started = execution_.joinable();
  if (started) logger_.Information("Stopping relay server...");
  stop_.request_stop();
  if (execution_.joinable()) execution_.join();
  // Nothing runs on the relay thread any more; the stop raises OnServerStopped here.
  if (server_.IsRunning()) server_.Stop();
  relayThread_.Stop();
  if (started) logger_.Information("Stopped relay server...");
}

}  // namespace relay
