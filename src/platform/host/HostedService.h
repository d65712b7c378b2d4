#pragma once

#include <stop_token>
#include <string>

namespace platform::host {

// Long-running work owned by a Host. StartAsync runs to completion before the
// next service starts (long work hands itself to its own thread and returns);
// StopAsync is given a token that is stopped when the shutdown timeout ends.
// An exception from StartAsync fails the host's start.
class IHostedService {
 public:
  virtual ~IHostedService() = default;
  virtual void StartAsync(std::stop_token cancellation) = 0;
  virtual void StopAsync(std::stop_token cancellation) = 0;
  // For log lines about this service.
  virtual std::string Name() const { return "hosted service"; }
};

}  // namespace platform::host
