/*
 * Decides whether a connection request may enter, through a callback that is registered with the
 * relay between StartAsync and StopAsync. A request needs a ticket known to the store or a valid
 * given-back one, and then a free place if the server list is enabled. A refusal sets the reason
 * and returns false; an acceptance leaves the reason untouched.
 */
#include "relay/server/SelfHostedConnectionValidator.h"

#include <utility>

namespace relay {

SelfHostedConnectionValidator::SelfHostedConnectionValidator(IRelayServer& relayServer,
                                                             ConnectionTicketStore& ticketStore,
                                                             const PeerManager& peerManager,
                                                             ServerListOptions serverList,
                                                             platform::logging::Logger logger)
    : relayServer_(relayServer),
      ticketStore_(ticketStore),
      peerManager_(peerManager),
      serverList_(std::move(serverList)),
      logger_(std::move(logger)) {}

void SelfHostedConnectionValidator::StartAsync(std::stop_token) {
  // A second start would otherwise add the callback twice and lose the first registration. The
  // callback captures `this`, so it must be removed while this object is alive.
  if (registration_) return;
  registration_ = relayServer_.ConnectionValidators.Add(
      [this](const multiplayer::RelayConnectionOptions& options,
             const platform::transport::ConnectionRequest& request,
             std::optional<multiplayer::DisconnectedReason>& reason) {
        return OnCanConnect(options, request, reason);
      });
}

void SelfHostedConnectionValidator::StopAsync(std::stop_token) {
  if (!registration_) return;
  relayServer_.ConnectionValidators.Remove(*registration_);
  registration_.reset();
}

bool SelfHostedConnectionValidator::OnCanConnect(
    const multiplayer::RelayConnectionOptions& options,
    const platform::transport::ConnectionRequest& request,
    std::optional<multiplayer::DisconnectedReason>& reason) const {
  platform::io::Guid user;
  // The given-back route is tried only when the store does not know the ticket presented.
  if (!ticketStore_.TryResolve(options.ticket, user) && !HoldsGivenBack(request)) {
    // The ticket is a credential: only a short prefix goes to the log.
    logger_.Warning("Connection request from [{Ip}] rejected: ticket {Ticket} not found in store",
                    request.RemoteEndPoint(), options.ticket.ToString().substr(0, 8) + "...");
    reason = multiplayer::DisconnectedReason::ExpiredTicket;
    return false;
  }
  if (serverList_.Enabled) {
    const int count = peerManager_.ConnectedPeerCount();
    // With a maximum of 8, a request is accepted at 7 connected peers and refused at 8.
    if (count >= serverList_.MaxPlayers) {
      logger_.Warning("Connection request from [{Ip}] rejected: server is full ({Count}/{Max})",
                      request.RemoteEndPoint(), count, serverList_.MaxPlayers);
      reason = multiplayer::DisconnectedReason::ServerFull;
      return false;
    }
  }
  return true;
}

bool SelfHostedConnectionValidator::HoldsGivenBack(
    const platform::transport::ConnectionRequest& request) const {
  const std::optional<GivenBackTicket> givenBack = relayServer_.GivenBackFor(request);
  if (!givenBack) return false;
  // The user still holds the ticket the given-back connection's handshake issued: no kick,
  // ban or web connect since.
  platform::io::Guid holder;
  // Both parts are needed: the held ticket must still resolve, and to the same user, so one now
  // belonging to somebody else does not count.
  return ticketStore_.TryResolve(givenBack->held, holder) && holder == givenBack->user;
}

}  // namespace relay
