#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace relay::serverlist {

// The number of connected players, read on the relay thread (its run-and-wait) for callers
// on other threads. Never waits longer than `timeout`, so a relay thread that has stopped
// running its queue cannot hold up the caller.
class IConnectedPlayerCount {
 public:
  virtual ~IConnectedPlayerCount() = default;
  // Throws OperationCanceled when `cancel` is stopped first and std::runtime_error when the
  // timeout passes.
  virtual std::int32_t ReadConnectedPlayerCount(std::stop_token cancel,
                                                std::chrono::milliseconds timeout) = 0;
};

}  // namespace relay::serverlist
