#pragma once

#include "multiplayer/PendingActionScheduler.h"
#include "relay/server/IRelayServer.h"
#include "relay/server/PeerManager.h"
#include "relay/serverlist/IConnectedPlayerCount.h"

namespace relay::serverlist {

// Reads PeerManager's connected-peer count on the relay thread through the network
// scheduler's run-and-wait, giving up at the timeout or on a stop request.
class RelayConnectedPlayerCount final : public IConnectedPlayerCount {
 public:
  using Scheduler = multiplayer::PendingActionScheduler<IRelayServerNetworkThreadContext&>;

  RelayConnectedPlayerCount(Scheduler& networkScheduler, const PeerManager& peers)
      : scheduler_(networkScheduler), peers_(peers) {}

  std::int32_t ReadConnectedPlayerCount(std::stop_token cancel,
                                        std::chrono::milliseconds timeout) override;

 private:
  Scheduler& scheduler_;
  const PeerManager& peers_;
};

}  // namespace relay::serverlist
