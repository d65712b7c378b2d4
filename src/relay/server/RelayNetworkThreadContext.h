#pragma once

#include <vector>

#include "multiplayer/Ids.h"
#include "relay/server/ConnectedPlayerTable.h"
#include "relay/server/IRelayServer.h"

namespace relay {

// The relay's view of its connected players and live areas: the peer manager's table, read
// on the relay thread (nothing else reads or writes it while the relay runs).
class RelayNetworkThreadContext final : public IRelayServerNetworkThreadContext {
 public:
  explicit RelayNetworkThreadContext(const ConnectedPlayerTable& players) : players_(players) {}

  std::size_t ConnectedPlayerCount() const override { return players_.Count(); }
  // In connect order.
  const PlayerRoster& ConnectedPlayerList() const { return players_.PlayerList(); }
  // In creation order.
  const std::vector<multiplayer::AreaId>& AreaList() const { return players_.AreaList(); }
  // Members in join order; empty for an area that is not live.
  std::vector<multiplayer::PlayerId> AreaPlayers(multiplayer::AreaId area) const {
    const auto* members = players_.Members(area);
    return members == nullptr
               ? std::vector<multiplayer::PlayerId>{}
               : std::vector<multiplayer::PlayerId>(members->begin(), members->end());
  }

 private:
  const ConnectedPlayerTable& players_;
};

}  // namespace relay
