/*
 * Builds the orchestrator's objects lazily and hands out references to the single instance of
 * each. Public getters take the mutex and then call the Locked helpers, which expect it to be held
 * and call one another to create dependencies first. A request for one part therefore also builds
 * what it rests on, ending at the SDK, which needs the lifetime from BindLifetime.
 */
#include "talvor/server/OrchestratorRegistrations.h"

#include <stdexcept>

namespace talvor::server {

OrchestratorRegistrations::OrchestratorRegistrations(relay::IRelayServer& relay,
                                                     relay::ServerState& state,
                                                     relay::ServerEcsUpdateLoop& ecsLoop,
                                                     platform::logging::Logger relayLogger,
                                                     platform::host::IClock& clock)
    : relay_(relay),
      state_(state),
      ecsLoop_(ecsLoop),
      relayLogger_(std::move(relayLogger)),
      clock_(clock) {}

// Members go in reverse: the allocation handler, the manager and the helper detach before
// what they use.
OrchestratorRegistrations::~OrchestratorRegistrations() = default;

// Only the address is kept, so the lifetime must outlive this object's use of it. Call this before
// asking for the SDK, the shutdown helper, the manager or the allocation handler; the server info
// alone does without it.
void OrchestratorRegistrations::BindLifetime(platform::host::ApplicationLifetime& lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = &lifetime;
}

relay::agones::IServerInfoHolder& OrchestratorRegistrations::ServerInfo() {
  std::lock_guard lock(mutex_);
  return ServerInfoLocked();
}

relay::agones::IAgonesSDK& OrchestratorRegistrations::Sdk() {
  std::lock_guard lock(mutex_);
  return SdkLocked();
}

relay::agones::ShutdownHelper& OrchestratorRegistrations::Shutdown() {
  std::lock_guard lock(mutex_);
  return ShutdownLocked();
}

relay::agones::IAgonesServerManager& OrchestratorRegistrations::Manager() {
  std::lock_guard lock(mutex_);
  return ManagerLocked();
}

TalvorAgones& OrchestratorRegistrations::Allocation() {
  std::lock_guard lock(mutex_);
  if (!allocation_) {
    // Uses the Locked helpers because std::mutex is not recursive: calling Manager() here would
    // lock it a second time on the same thread.
    auto& manager = ManagerLocked();
    auto& info = ServerInfoLocked();
    allocation_ = std::make_unique<TalvorAgones>(manager, state_, info, ecsLoop_, relayLogger_);
  }
  return *allocation_;
}

relay::agones::IAgonesServerManager& OrchestratorRegistrations::ManagerLocked() {
  if (!manager_) {
    // If the SDK can't be made, the exception leaves manager_ empty and a later call tries again.
    // ShutdownLocked asks for the SDK too and gets this same instance.
    auto& sdk = SdkLocked();
    auto& info = ServerInfoLocked();
    auto& shutdown = ShutdownLocked();
    manager_ = std::make_unique<relay::agones::AgonesServerManager>(relay_, sdk, info, shutdown,
                                                                    relayLogger_, clock_);
  }
  return *manager_;
}

std::size_t OrchestratorRegistrations::ConstructedCount() const {
  std::lock_guard lock(mutex_);
  // The process exit and the SDK count separately, so a first call to Sdk() gives 2 and a first
  // call to Allocation() gives all 6. The leading cast makes the whole sum a size_t.
  return static_cast<std::size_t>(processExit_ != nullptr) + (sdk_ != nullptr) +
         (serverInfo_ != nullptr) + (shutdown_ != nullptr) + (manager_ != nullptr) +
         (allocation_ != nullptr);
}

relay::agones::IServerInfoHolder& OrchestratorRegistrations::ServerInfoLocked() {
  if (!serverInfo_) serverInfo_ = std::make_unique<relay::agones::ServerInfoHolder>();
  return *serverInfo_;
}

relay::agones::IAgonesSDK& OrchestratorRegistrations::SdkLocked() {
  if (!sdk_) {
    // Checked before anything is assigned, so a failed request builds neither part and can succeed
    // once a lifetime is bound.
    if (lifetime_ == nullptr) {
      throw std::logic_error("the orchestrator SDK needs the host's lifetime");
    }
    // The SDK is built on the process exit object, so that one is made first. It is also declared
    // first in the class and so destroyed after the SDK.
    processExit_ = std::make_unique<relay::agones::HostProcessExit>(*lifetime_);
    sdk_ = std::make_unique<relay::agones::DebugAgonesSdk>(*processExit_);
  }
  return *sdk_;
}

relay::agones::ShutdownHelper& OrchestratorRegistrations::ShutdownLocked() {
  if (!shutdown_) {
    auto& sdk = SdkLocked();
    // This helper logs under its own category, unlike the manager and the allocation handler,
    // which are given the relay's logger.
    shutdown_ = std::make_unique<relay::agones::ShutdownHelper>(
        sdk, relay_, platform::logging::Logger(kShutdownHelperCategory), clock_);
  }
  return *shutdown_;
}

}  // namespace talvor::server
