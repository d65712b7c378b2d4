/*
 * Sends player counts to the master server in the background and logs failed posts.
 * SendPlayerCountAsync builds the JSON on the calling thread, counts the post in inFlight_ and
 * hands it to the pool; a worker then runs RunPost, which sends it and takes the count back. Each
 * job captures the reporter itself, so Shutdown and the destructor use that count to learn when no
 * queued or running job still needs it.
 */
#include "relay/telemetry/SelfHostedTelemetryReporter.h"

#include <optional>

#include "relay/telemetry/HttpStatusName.h"
#include "relay/telemetry/TelemetryMessages.h"

namespace relay::telemetry {

SelfHostedTelemetryReporter::SelfHostedTelemetryReporter(Dependencies deps)
    : deps_(std::move(deps)), pool_(deps_.pool) {
  if (pool_ == nullptr) {
    ownPool_ =
        std::make_unique<platform::host::WorkerPool>(kWorkerThreads, kQueueCapacity, "telemetry");
    pool_ = ownPool_.get();
  }
}

SelfHostedTelemetryReporter::~SelfHostedTelemetryReporter() {
  // The drain is zero, so a host that wants posts to finish must call Shutdown with a longer one
  // first.
  Shutdown(std::chrono::milliseconds(0));
  if (ownPool_) ownPool_->Stop();
}

void SelfHostedTelemetryReporter::SendPlayerCountAsync(std::int32_t playerCount,
                                                       std::stop_token cancel) {
  if (deps_.options.OptOut) return;
  try {
    // The time is taken here, so it tells when the count was reported even if the post then waits
    // in the queue.
    const SelfHostedTelemetryPayload payload{deps_.identity.ServerUuid(), deps_.game.Game(),
                                             deps_.clock.UtcNow(), playerCount};
    std::string body = ToJson(payload);
    {
      // Testing closed_ and counting under one lock means that Shutdown either sees this post in
      // inFlight_ or the post is refused.
      std::lock_guard lock(mutex_);
      if (closed_) return;
      ++inFlight_;
    }
    const bool posted = pool_->TryPost(
        [this, body = std::move(body), cancel]() mutable { RunPost(std::move(body), cancel); });
    // A refused job never reaches RunPost, so its count is taken back here; otherwise WaitIdle
    // would block forever.
    if (!posted) {
      {
        std::lock_guard lock(mutex_);
        --inFlight_;
      }
      idle_.notify_all();
      deps_.logger.Warning(
          "Self-hosted telemetry for {PlayerCount} players dropped: {Capacity} posts are "
          "already waiting",
          playerCount, pool_->QueueCapacity());
    }
  } catch (const std::exception& e) {
    deps_.logger.Error(e, "Exception occurred while sending self-hosted telemetry.");
  }
}

void SelfHostedTelemetryReporter::RunPost(std::string body, std::stop_token cancel) {
  // Either the caller's token or the reporter's shutdown ends the post.
  std::stop_source linked;
  // Both callbacks refer to linked, so it is declared before them and destroyed after them. A
  // token that is already stopped fires its callback during construction, which lets the check
  // below drop a post cancelled while it was queued.
  std::optional<std::stop_callback<std::function<void()>>> fromCaller;
  if (cancel.stop_possible()) {
    fromCaller.emplace(cancel, std::function<void()>([&linked] { linked.request_stop(); }));
  }
  std::stop_callback fromShutdown(shutdown_.get_token(), [&linked] { linked.request_stop(); });
  try {
    if (!linked.stop_requested()) {
      platform::http::HttpPostRequest request;
      request.url = deps_.app.MasterServerUrl + "/api/telemetry/selfhosted";
      request.body = std::move(body);
      const auto response = deps_.http.Post(request, linked.get_token());
      if (response.statusCode < 200 || response.statusCode > 299) {
        deps_.logger.Error("Failed to send self-hosted telemetry. Status code: {StatusCode}",
                           HttpStatusName(response.statusCode));
      }
    }
  } catch (const platform::http::OperationCanceled& e) {
    // Cancelled by our own shutdown: the host is going away, nothing to report.
    if (!shutdown_.stop_requested()) {
      deps_.logger.Error(e, "Exception occurred while sending self-hosted telemetry.");
    }
  } catch (const std::exception& e) {
    deps_.logger.Error(e, "Exception occurred while sending self-hosted telemetry.");
  } catch (...) {
    deps_.logger.Error("Exception occurred while sending self-hosted telemetry.");
  }
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
  }
  idle_.notify_all();
}

void SelfHostedTelemetryReporter::WaitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return inFlight_ == 0; });
}

void SelfHostedTelemetryReporter::Shutdown(std::chrono::milliseconds drain) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  idle_.wait_for(lock, drain, [this] { return inFlight_ == 0; });
  // request_stop runs the registered callbacks on this thread, so mutex_ is released first; ending
  // posts need it too.
  lock.unlock();
  shutdown_.request_stop();
  lock.lock();
  // This wait has no time limit: cancelled jobs still in the queue must pass through RunPost
  // before the count reaches zero.
  idle_.wait(lock, [this] { return inFlight_ == 0; });
}

}  // namespace relay::telemetry
