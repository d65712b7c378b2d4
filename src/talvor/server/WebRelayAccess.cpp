#include "talvor/server/WebRelayAccess.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace talvor::server {
namespace {

using Context = relay::IRelayServerNetworkThreadContext;

// The kick's end, shared by the queued kick and the request that may stop waiting for it.
struct KickDone {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;

  void Set() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    signal.notify_all();
  }
  bool WaitFor(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex);
    return signal.wait_for(lock, timeout, [&] { return done; });
  }
};

struct KickAction {
  void operator()(Context&, const std::shared_ptr<relay::RelayServer>& relay,
                  const std::shared_ptr<relay::ConnectionTicketStore>& tickets,
                  const platform::io::Guid& user, std::uint8_t reason,
                  const std::shared_ptr<KickDone>& done) const {
    // On the relay thread the relay's KickPlayer disconnects at once. The ticket is withdrawn
    // again here, in the relay thread's order: a handshake that ran after the request's own
    // revocation handed the player a fresh one, which must not outlive the kick.
    relay->KickPlayer(user, reason);
    tickets->RevokeByUser(user);
    done->Set();
  }
};

}  // namespace

WebRelayAccess::WebRelayAccess(std::shared_ptr<relay::RelayServer> relay,
                               std::shared_ptr<const relay::PeerManager> peers,
                               std::shared_ptr<relay::ConnectionTicketStore> tickets,
                               std::chrono::steady_clock::duration timeout)
    : relay_(std::move(relay)),
      peers_(std::move(peers)),
      tickets_(std::move(tickets)),
      timeout_(timeout) {}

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

bool WebRelayAccess::Kick(const platform::io::Guid& user, std::uint8_t reason) {
  // Queued, not run-and-wait: a kick must not be dropped because the relay thread was slow to
  // take it, since the answer to the ban or kick that asked for it no longer depends on it.
  // A relay thread that has stopped has no peers left to disconnect.
  auto done = std::make_shared<KickDone>();
  relay_->GetNetworkScheduler().Schedule(KickAction{}, relay_, tickets_, user, reason, done);
  return done->WaitFor(timeout_);
}

}  // namespace talvor::server
