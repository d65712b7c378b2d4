#pragma once

#include <atomic>

#include "relay/server/ITelemetryReporter.h"

namespace talvor::server {

// Stands in for the telemetry reporter while the relay is built: the reporter needs the
// server identity, which is only made once the relay's options have been accepted (a bad
// port must leave no identity file behind). Set before the host starts; calls before that,
// or after it is cleared, are dropped.
class DeferredTelemetryReporter final : public relay::ITelemetryReporter {
 public:
  void SetTarget(relay::ITelemetryReporter* target) {
    target_.store(target, std::memory_order_release);
  }
  void SendPlayerCountAsync(std::int32_t playerCount, std::stop_token cancel = {}) override {
    if (auto* target = target_.load(std::memory_order_acquire)) {
      target->SendPlayerCountAsync(playerCount, std::move(cancel));
    }
  }

 private:
  std::atomic<relay::ITelemetryReporter*> target_{nullptr};
};

}  // namespace talvor::server
