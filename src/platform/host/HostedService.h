#pragma once

#include <stdexcept>
#include <stop_token>
#include <string>

namespace platform::host {

// Thrown by a StartAsync that has already logged why it cannot start, with the
// cause: the host then names the failed service and this headline only, so that
// the operator reads the cause once.
class ReportedStartFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
