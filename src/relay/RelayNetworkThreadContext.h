#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/io/Guid.h"
#include "platform/transport/NetPeer.h"
#include "relay/IRelayServer.h"

namespace relay {

// The relay's tables of players, peers and areas. Owned by the relay thread: nothing else
// reads or writes them while the relay runs.
//
// ConnectedPlayerList, PlayerPeers, PlayerUsers and PlayerAreas hold the same PlayerIds (the
// players whose connect handling completed and whose disconnect was not yet handled);
// AreaList and AreaPlayers hold the same AreaIds, each area from the join that created it
// until its member list becomes empty.
class RelayNetworkThreadContext final : public IRelayServerNetworkThreadContext {
 public:
  std::size_t ConnectedPlayerCount() const override { return ConnectedPlayerList.size(); }

  // Lists a connected player in all four tables (last in connect order, in no area); a
  // listing left over from an earlier connection is replaced.
  void AddPlayer(multiplayer::PlayerId player, std::shared_ptr<platform::transport::NetPeer> peer,
                 const platform::io::Guid& user) {
    RemovePlayer(player);
    ConnectedPlayerList.push_back(player);
    PlayerPeers[player] = std::move(peer);
    PlayerAreas[player] = std::nullopt;
    PlayerUsers[player] = user;
  }
  // Forgets the player in all four tables (its area membership is the caller's).
  void RemovePlayer(multiplayer::PlayerId player) {
    const auto it = std::find(ConnectedPlayerList.begin(), ConnectedPlayerList.end(), player);
    if (it != ConnectedPlayerList.end()) ConnectedPlayerList.erase(it);
    PlayerPeers.erase(player);
    PlayerAreas.erase(player);
    PlayerUsers.erase(player);
  }

  std::unordered_map<multiplayer::PlayerId, std::shared_ptr<platform::transport::NetPeer>>
      PlayerPeers;
  std::unordered_map<multiplayer::PlayerId, platform::io::Guid> PlayerUsers;
  // In connect order.
  std::vector<multiplayer::PlayerId> ConnectedPlayerList;
  // Empty optional while the player is in no area.
  std::unordered_map<multiplayer::PlayerId, std::optional<multiplayer::AreaId>> PlayerAreas;
  // In creation order.
  std::vector<multiplayer::AreaId> AreaList;
  // Members in join order.
  std::unordered_map<multiplayer::AreaId, std::vector<multiplayer::PlayerId>> AreaPlayers;
};

}  // namespace relay
