#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/io/Guid.h"
#include "relay/IRelayServer.h"
#include "relay/PeerManager.h"
#include "relay/RelayServer.h"

namespace web::service {

struct RelayServices;

// How long an administration request waits for the relay thread.
inline constexpr std::chrono::seconds kAdminRelayTimeout{5};

// The relay thread did not serve a call (it is stopping, or too busy to take
// it within the wait); the request fails instead of hanging.
class RelayUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the administration handlers need of relay state. Every call is served
// on the relay thread, which owns that state; the web thread waits for it.
class IAdminRelayAccess {
 public:
  virtual ~IAdminRelayAccess() = default;
  // The users with a connected peer, taken in one go on the relay thread.
  virtual std::vector<platform::io::Guid> ConnectedUsers() = 0;
  // The length of the relay's connected-player list.
  virtual std::int32_t ConnectedPlayerCount() = 0;
  // Disconnects the user's peer with `reason`; nothing happens for a user
  // that is not connected.
  virtual void Kick(const platform::io::Guid& user, std::uint8_t reason) = 0;
};

// The relay's own objects behind the network scheduler's bounded run-and-wait.
// A call the relay thread does not serve within `timeout` throws
// RelayUnavailableError and never runs.
class SchedulerAdminRelayAccess final : public IAdminRelayAccess {
 public:
  SchedulerAdminRelayAccess(relay::NetworkScheduler& scheduler, const relay::PeerManager& peers,
                            relay::IRelayServer& server,
                            std::chrono::steady_clock::duration timeout = kAdminRelayTimeout)
      : scheduler_(scheduler), peers_(peers), server_(server), timeout_(timeout) {}

  std::vector<platform::io::Guid> ConnectedUsers() override;
  std::int32_t ConnectedPlayerCount() override;
  void Kick(const platform::io::Guid& user, std::uint8_t reason) override;

 private:
  template <class F>
  auto Run(F&& function);

  relay::NetworkScheduler& scheduler_;
  const relay::PeerManager& peers_;
  relay::IRelayServer& server_;
  std::chrono::steady_clock::duration timeout_;
};

// The access the shared relay singletons allow: through the relay server's
// own scheduler when the shared server is the relay server; nobody connected
// and nothing to disconnect when the web host runs without a relay; for any
// other server, disconnects through its thread-safe KickPlayer while reads of
// relay state fail with RelayUnavailableError (they would race the relay).
// The returned access keeps the shared objects alive.
std::shared_ptr<IAdminRelayAccess> MakeAdminRelayAccess(const RelayServices& relay);

}  // namespace web::service
