#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/host/ApplicationLifetime.h"
#include "platform/host/Clock.h"
#include "platform/logging/Logger.h"
#include "relay/agones/AgonesServerManager.h"
#include "relay/agones/DebugAgonesSdk.h"
#include "relay/agones/ProcessExit.h"
#include "relay/agones/ServerInfoHolder.h"
#include "relay/agones/ShutdownHelper.h"
#include "relay/replication/ServerEcsUpdateLoop.h"
#include "relay/replication/ServerState.h"
#include "relay/server/IRelayServer.h"
#include "talvor/server/TalvorAgones.h"

namespace talvor::server {

// The orchestrator's parts, made on first request only. A self-hosted server never asks for
// them: the manager would take over admission (assigned tickets only), readiness and idle
// shutdown, none of which applies without an orchestrator. Keeping them here documents what
// an orchestrated composition would resolve, and lets a test show that nothing was built.
class OrchestratorRegistrations {
 public:
  OrchestratorRegistrations(relay::IRelayServer& relay, relay::ServerState& state,
                            relay::ServerEcsUpdateLoop& ecsLoop,
                            platform::logging::Logger relayLogger, platform::host::IClock& clock);
  ~OrchestratorRegistrations();
  OrchestratorRegistrations(const OrchestratorRegistrations&) = delete;
  OrchestratorRegistrations& operator=(const OrchestratorRegistrations&) = delete;

  // The lifetime the local SDK's shutdown stops; set once the host exists.
  void BindLifetime(platform::host::ApplicationLifetime& lifetime);

  // Each builds what it needs on first call. The SDK needs a bound lifetime.
  relay::agones::IServerInfoHolder& ServerInfo();
  relay::agones::IAgonesSDK& Sdk();
  relay::agones::ShutdownHelper& Shutdown();
  relay::agones::IAgonesServerManager& Manager();
  // The game's mapping of allocation data onto room rules, over the manager.
  TalvorAgones& Allocation();

  // How many of the parts exist (0 in the self-hosted configuration).
  std::size_t ConstructedCount() const;

  static constexpr const char* kShutdownHelperCategory =
      "Quorvin.Relay.Server.Agones.ShutdownHelper";

 private:
  relay::agones::IServerInfoHolder& ServerInfoLocked();
  relay::agones::IAgonesSDK& SdkLocked();
  relay::agones::ShutdownHelper& ShutdownLocked();
  relay::agones::IAgonesServerManager& ManagerLocked();

  relay::IRelayServer& relay_;
  relay::ServerState& state_;
  relay::ServerEcsUpdateLoop& ecsLoop_;
  platform::logging::Logger relayLogger_;
  platform::host::IClock& clock_;
  platform::host::ApplicationLifetime* lifetime_ = nullptr;

  mutable std::mutex mutex_;  // guards the parts below
  std::unique_ptr<relay::agones::HostProcessExit> processExit_;
  std::unique_ptr<relay::agones::DebugAgonesSdk> sdk_;
  std::unique_ptr<relay::agones::ServerInfoHolder> serverInfo_;
  std::unique_ptr<relay::agones::ShutdownHelper> shutdown_;
  std::unique_ptr<relay::agones::AgonesServerManager> manager_;
  std::unique_ptr<TalvorAgones> allocation_;
};

}  // namespace talvor::server
