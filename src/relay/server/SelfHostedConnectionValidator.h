#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "multiplayer/DisconnectedReason.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "platform/host/HostedService.h"
#include "platform/logging/Logger.h"
#include "platform/transport/wire/ConnectionRequest.h"
#include "relay/Options.h"
#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/IRelayServer.h"
#include "relay/server/PeerManager.h"

namespace relay {

// The system's own admission check: the ticket must still be known (or, for a request the
// relay let through on a ticket a connection gave back, its user must still hold the ticket
// that connection's handshake issued), and while the server is listed the player limit holds.
// Registered with the relay between its start and its stop.
class SelfHostedConnectionValidator final : public platform::host::IHostedService {
 public:
  SelfHostedConnectionValidator(IRelayServer& relayServer, ConnectionTicketStore& ticketStore,
                                const PeerManager& peerManager, ServerListOptions serverList,
                                platform::logging::Logger logger);

  // Appends OnCanConnect to the relay's validators.
  void StartAsync(std::stop_token cancellation) override;
  // Removes it again.
  void StopAsync(std::stop_token cancellation) override;
  std::string Name() const override { return "SelfHostedConnectionValidator"; }

  // Runs at admission on the relay thread (it reads the peer manager's count there).
  bool OnCanConnect(const multiplayer::RelayConnectionOptions& options,
                    const platform::transport::ConnectionRequest& request,
                    std::optional<multiplayer::DisconnectedReason>& reason) const;

 private:
  bool HoldsGivenBack(const platform::transport::ConnectionRequest& request) const;

  IRelayServer& relayServer_;
  ConnectionTicketStore& ticketStore_;
  const PeerManager& peerManager_;
  const ServerListOptions serverList_;
  const platform::logging::Logger logger_;
  std::optional<RelayEventToken> registration_;
};

}  // namespace relay
