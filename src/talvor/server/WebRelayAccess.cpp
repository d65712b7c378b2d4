#include "talvor/server/WebRelayAccess.h"

#include <utility>

namespace talvor::server {
namespace {

using Context = relay::IRelayServerNetworkThreadContext;

struct KickAction {
  void operator()(Context&, const std::shared_ptr<relay::RelayServer>& relay,
                  const std::shared_ptr<relay::ConnectionTicketStore>& tickets,
                  const platform::io::Guid& user, std::uint8_t reason) const {
    // On the relay thread the relay's KickPlayer disconnects at once. The ticket is withdrawn
    // again here, in the relay thread's order: a handshake that ran after the request's own
    // revocation handed the player a fresh one, which must not outlive the kick.
    relay->KickPlayer(user, reason);
    tickets->RevokeByUser(user);
  }
};

}  // namespace

WebRelayAccess::WebRelayAccess(std::shared_ptr<relay::RelayServer> relay,
                               std::shared_ptr<relay::ConnectionTicketStore> tickets)
    : relay_(std::move(relay)), tickets_(std::move(tickets)) {}

std::vector<platform::io::Guid> WebRelayAccess::ConnectedUsers() {
  return relay_->PlayersView().Latest()->Users;
}

std::int32_t WebRelayAccess::ConnectedPlayerCount() {
  return relay_->PlayersView().Latest()->Count;
}

void WebRelayAccess::Kick(const platform::io::Guid& user, std::uint8_t reason) {
  // Queued, not run-and-wait: a kick must not be dropped because the relay thread was slow to
  // take it, and no handler thread waits for it, since the answer to the ban or kick that asked
  // for it does not depend on it (the ticket is already revoked, the ban stored). Waiting held
  // one of the few waiting handlers per kick, so a held relay thread stalled connects and admin
  // writes that never touch it. A relay thread that has stopped has no peers left to
  // disconnect.
  relay_->GetNetworkScheduler().Schedule(KickAction{}, relay_, tickets_, user, reason);
}

}  // namespace talvor::server
