#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/logging/Logger.h"
#include "relay/agones/IAgonesSdk.h"
#include "relay/server/IRelayServer.h"

namespace relay::agones {

// Decides when an idle orchestrated game server gives itself back: five minutes after its last
// allocation while nobody has played, or when the last player left (at least ten seconds
// later); a connecting player clears the deadline. Checked on every relay tick.
class ShutdownHelper {
 public:
  static constexpr std::chrono::seconds kIdleAfterAllocation{300};
  static constexpr std::chrono::seconds kMinDelayAfterLastPlayer{10};

  ShutdownHelper(IAgonesSDK& agones, IRelayServer& relay, platform::logging::Logger logger,
                 platform::host::IClock& clock = platform::host::SystemClock());
  // Detaches from the relay and waits for a shutdown call still running.
  ~ShutdownHelper();
  ShutdownHelper(const ShutdownHelper&) = delete;
  ShutdownHelper& operator=(const ShutdownHelper&) = delete;

  void OnLastAllocated(std::chrono::system_clock::time_point allocated);
  void OnPlayerConnected();
  void OnLastPlayerDisconnected();
  // The tick handler, on the relay thread.
  void OnServerUpdate(IRelayServerNetworkThreadContext& context);

 private:
  using Elapsed = std::chrono::steady_clock::duration;
  Elapsed ElapsedNow() const;
  void SetDeadline(std::optional<Elapsed> deadline);

  IAgonesSDK& agones_;
  IRelayServer& relay_;
  platform::logging::Logger logger_;
  platform::host::IClock& clock_;
  platform::host::IClock::Monotonic started_;
  RelayEventToken tickToken_ = 0;

  std::mutex mutex_;  // guards the four fields below and shutdownCalls_
  bool awaitingFirstPlayer_ = true;
  bool playersConnected_ = false;
  std::optional<std::chrono::system_clock::time_point> lastAllocated_;
  std::optional<Elapsed> deadline_;
  // Mirrors deadline_.has_value() so the tick tests it without the lock.
  std::atomic<bool> hasDeadline_{false};
  // Each passing deadline starts one call; joined at destruction.
  std::vector<std::thread> shutdownCalls_;
};

// A duration as "[-][d.]hh:mm:ss[.fffffff]".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace relay::agones
