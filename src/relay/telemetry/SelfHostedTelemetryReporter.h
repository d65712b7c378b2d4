#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/host/Clock.h"
#include "platform/host/WorkerPool.h"
#include "platform/http/HttpPoster.h"
#include "platform/logging/Logger.h"
#include "relay/Options.h"
#include "relay/masterserver/SelfHostedServerIdentity.h"
#include "relay/masterserver/ServerGameIdentity.h"
#include "relay/server/ITelemetryReporter.h"

namespace relay::telemetry {

// Posts the player count to the master server unless "Telemetry:OptOut" is set. Each post runs
// on a bounded worker pool; when the pool's queue is full the post is dropped with a Warning,
// so a stalled master server can never pile up work. Shutdown drains what is in flight for a
// while, then cancels it: no post outlives the reporter.
class SelfHostedTelemetryReporter final : public ITelemetryReporter {
 public:
  static constexpr std::size_t kWorkerThreads = 2;
  // Posts waiting for a worker; more than this at once means the master server is stalled.
  static constexpr std::size_t kQueueCapacity = 64;
  // How long the host's stop lets posts in flight finish before they are cancelled.
  static constexpr std::chrono::seconds kShutdownDrain{5};

  struct Dependencies {
    const masterserver::SelfHostedServerIdentity& identity;
    masterserver::ServerGameIdentity game;
    SelfHostedTelemetryOptions options;
    platform::http::IHttpPoster& http;
    AppSettings app;
    platform::logging::Logger logger;
    platform::host::IClock& clock = platform::host::SystemClock();
    // None: the reporter runs its own pool of kWorkerThreads and kQueueCapacity.
    platform::host::WorkerPool* pool = nullptr;
  };

  explicit SelfHostedTelemetryReporter(Dependencies deps);
  // Cancels posts still in flight and waits for them to end.
  ~SelfHostedTelemetryReporter() override;
  SelfHostedTelemetryReporter(const SelfHostedTelemetryReporter&) = delete;
  SelfHostedTelemetryReporter& operator=(const SelfHostedTelemetryReporter&) = delete;

  void SendPlayerCountAsync(std::int32_t playerCount, std::stop_token cancel = {}) override;

  // Refuses new posts, waits up to `drain` for those in flight, cancels the rest and waits
  // for them to end. Idempotent.
  void Shutdown(std::chrono::milliseconds drain);
  // Blocks until no post is queued or running (for tests and orderly stops).
  void WaitIdle();

 private:
  void RunPost(std::string body, std::stop_token cancel);

  Dependencies deps_;
  std::unique_ptr<platform::host::WorkerPool> ownPool_;
  platform::host::WorkerPool* pool_;

  std::stop_source shutdown_;
  std::mutex mutex_;  // guards inFlight_ and closed_
  std::condition_variable idle_;
  std::size_t inFlight_ = 0;
  bool closed_ = false;
};

}  // namespace relay::telemetry
