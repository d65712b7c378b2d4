#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "relay/agones/game_server.pb.h"

namespace relay::agones {

// The status codes of the orchestrator's RPC results that this server looks at.
enum class StatusCode : std::int32_t {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  UNAVAILABLE = 14,
};

struct GrpcStatus {
  StatusCode code = StatusCode::OK;
  std::string detail;
};

// A failed SDK call: its status and message.
class AgonesSdkError : public std::runtime_error {
 public:
  AgonesSdkError(GrpcStatus status, const std::string& message)
      : std::runtime_error(message), status_(std::move(status)) {}
  const GrpcStatus& Status() const { return status_; }

 private:
  GrpcStatus status_;
};

using GameServerCallback = std::function<void(const sdk::GameServer&)>;

// The list operations of the SDK's beta part. Each blocks until done; failures throw
// AgonesSdkError.
class IAgonesBetaSDK {
 public:
  virtual ~IAgonesBetaSDK() = default;
  virtual void AppendListValueAsync(const std::string& key, const std::string& value) = 0;
  virtual void DeleteListValueAsync(const std::string& key, const std::string& value) = 0;
};

// The orchestrator's SDK as the orchestration module uses it. Calls block until done.
class IAgonesSDK {
 public:
  virtual ~IAgonesSDK() = default;
  virtual GrpcStatus ReadyAsync() = 0;
  virtual GrpcStatus HealthAsync() = 0;
  // Registers the watch callback; it receives the current state before this returns, then
  // every later change.
  virtual void WatchGameServer(GameServerCallback callback) = 0;
  // Gives the game server back to the orchestrator; the process then ends.
  virtual void ShutDownAsync() = 0;
  virtual IAgonesBetaSDK& Beta() = 0;
};

}  // namespace relay::agones
