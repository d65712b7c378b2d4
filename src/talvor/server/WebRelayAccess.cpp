#include "talvor/server/WebRelayAccess.h"

#include <utility>

namespace talvor::server {
namespace {

using Context = relay::IRelayServerNetworkThreadContext;

}  // namespace

WebRelayAccess::WebRelayAccess(std::shared_ptr<relay::RelayServer> relay,
                               std::shared_ptr<const relay::PeerManager> peers,
                               std::chrono::steady_clock::duration timeout)
    : relay_(std::move(relay)), peers_(std::move(peers)), timeout_(timeout) {}

template <class F>
auto WebRelayAccess::Run(F&& function) {
  try {
    return relay_->GetNetworkScheduler().RunSynchronouslyWithin(
        multiplayer::WaitLimit{timeout_, {}}, std::forward<F>(function));
  } catch (const multiplayer::SchedulerWaitAbandonedError& e) {
    throw web::routing::RelayUnavailableError(e.what());
  } catch (const multiplayer::SchedulerStoppedError& e) {
    throw web::routing::RelayUnavailableError(e.what());
  }
}

std::vector<platform::io::Guid> WebRelayAccess::ConnectedUsers() {
  return Run([peers = peers_](Context&) { return peers->ConnectedUserGuids(); });
}

std::int32_t WebRelayAccess::ConnectedPlayerCount() {
  return Run([peers = peers_](Context&) { return std::int32_t{peers->ConnectedPeerCount()}; });
}

void WebRelayAccess::Kick(const platform::io::Guid& user, std::uint8_t reason) {
  // On the relay thread the relay's KickPlayer disconnects at once, so the
  // peer is gone when the request answers.
  Run([relay = relay_, user, reason](Context&) {
    relay->KickPlayer(user, reason);
    return true;
  });
}

}  // namespace talvor::server
