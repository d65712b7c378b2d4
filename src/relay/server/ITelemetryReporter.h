#pragma once

#include <cstdint>
#include <stop_token>

namespace relay {

// Player-count telemetry, told after every connect and disconnect. The call returns at once
// and never throws: the post runs elsewhere and its failures are only logged.
class ITelemetryReporter {
 public:
  virtual ~ITelemetryReporter() = default;
  // `playerCount`: players connected after the change that caused the call.
  virtual void SendPlayerCountAsync(std::int32_t playerCount, std::stop_token cancel = {}) = 0;
};

}  // namespace relay
