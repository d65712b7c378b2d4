#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "relay/agones/IAgonesSdk.h"
#include "relay/agones/ProcessExit.h"

namespace relay::agones {

// In-memory lists with the sidecar's delays and refusals.
class DebugBetaAgonesSdk final : public IAgonesBetaSDK {
 public:
  using Delay = std::function<void(std::chrono::milliseconds)>;
  // Every operation first waits 50 to 99 ms.
  static constexpr std::int64_t kMinDelayMs = 50;
  static constexpr std::int64_t kDelaySpreadMs = 50;

  // `delay` defaults to sleeping the calling thread.
  explicit DebugBetaAgonesSdk(Delay delay = {});

  void AppendListValueAsync(const std::string& key, const std::string& value) override;
  void DeleteListValueAsync(const std::string& key, const std::string& value) override;
  // A copy of the named list; none when it never received a value.
  std::optional<std::vector<std::string>> List(const std::string& key) const;

 private:
  void SimulateDelay();

  Delay delay_;
  mutable std::mutex mutex_;  // guards lists_
  std::map<std::string, std::vector<std::string>> lists_;
};

// A local stand-in for the orchestrator's SDK: readiness and health succeed at once, one fixed
// game server is delivered, lists live in memory, and shutting down ends the process through
// the host.
class DebugAgonesSdk final : public IAgonesSDK {
 public:
  using Random = std::function<std::uint64_t()>;

  // `random` defaults to the process-wide generator; `listDelay` as DebugBetaAgonesSdk's.
  explicit DebugAgonesSdk(IProcessExit& exit, Random random = {},
                          DebugBetaAgonesSdk::Delay listDelay = {});

  GrpcStatus ReadyAsync() override;
  // About one call in ten re-delivers the game server first.
  GrpcStatus HealthAsync() override;
  void WatchGameServer(GameServerCallback callback) override;
  void ShutDownAsync() override;
  IAgonesBetaSDK& Beta() override { return beta_; }
  DebugBetaAgonesSdk& DebugBeta() { return beta_; }

  // Calls the registered callback with the fixed game server, on this thread; exceptions
  // from the callback propagate.
  void PerformCallback();
  static sdk::GameServer FixedGameServer();

 private:
  IProcessExit& exit_;
  Random random_;
  DebugBetaAgonesSdk beta_;
  // Registered once, before the first health call.
  GameServerCallback callback_;
};

// A non-negative 64-bit number from the process-wide generator; safe from any thread.
std::uint64_t ProcessRandom();

}  // namespace relay::agones
