#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "multiplayer/Ids.h"
#include "platform/ecs/CommandBuffer.h"
#include "platform/io/Guid.h"
#include "platform/transport/wire/DisconnectReason.h"
#include "relay/replication/ServerEcsUpdateLoop.h"
#include "relay/server/ConnectedPlayerTable.h"
#include "relay/server/IRelayServer.h"
#include "relay/server/PeerManager.h"
#include "relay/server/RelayNetworkThreadContext.h"

namespace relay::testing {

// The relay's side of its player and area events, without sockets, for what runs the world
// side alone: keeps the one table of connected players and changes it before raising each
// event (a leaver stays listed as leaving while its event is raised), in the order the relay does
// (a leave before the disconnect, a leave of the old area before a join, an emptied area ended
// after its leave). Like the relay, it changes its table on the relay thread only: with
// HandOverThrough, a step asked for from another thread than the scheduler's owner waits for the
// owner's next Update (the relay tick that runs it). Sends are left to the deriving stand-in.
class TableKeepingRelay : public IRelayServer {
 public:
  const ConnectedPlayerTable& ConnectedPlayers() const override { return players_; }
  // The context the events are raised with.
  IRelayServerNetworkThreadContext& NetworkContext() { return context_; }
  void HandOverThrough(EcsScheduler& relayThread) { relayThread_ = &relayThread; }

  void Connect(multiplayer::PlayerId player, const platform::io::Guid& user) {
    Run([](TableKeepingRelay* self, multiplayer::PlayerId p,
           const platform::io::Guid& u) { self->ConnectNow(p, u); },
        player, user);
  }
  void Disconnect(multiplayer::PlayerId player, const platform::io::Guid& user,
                  platform::transport::DisconnectReason reason) {
    Run([](TableKeepingRelay* self, multiplayer::PlayerId p, const platform::io::Guid& u,
           platform::transport::DisconnectReason r) { self->DisconnectNow(p, u, r); },
        player, user, reason);
  }
  void Join(multiplayer::PlayerId player, multiplayer::AreaId area) {
    Run([](TableKeepingRelay* self, multiplayer::PlayerId p,
           multiplayer::AreaId a) { self->JoinNow(p, a); },
        player, area);
  }
  void Leave(multiplayer::PlayerId player) {
    Run([](TableKeepingRelay* self, multiplayer::PlayerId p) { self->LeaveNow(p); }, player);
  }

 private:
  using Commands = platform::ecs::CommandBuffer;

  template <class F, class... A>
  void Run(F step, const A&... args) {
    if (relayThread_ == nullptr) {
      step(this, args...);
      return;
    }
    relayThread_->Schedule(
        [](Commands&, F& s, TableKeepingRelay* self, const A&... a) { s(self, a...); }, step, this,
        args...);
  }

  void ConnectNow(multiplayer::PlayerId player, const platform::io::Guid& user) {
    ConnectedPlayer record;
    record.PeerId = player.Value();
    record.PlayerId = player;
    record.UserGuid = user;
    record.HandshakeCompleted = true;
    if (!players_.Add(std::move(record))) throw std::logic_error("The player table is full");
    OnPlayerConnected.Raise(context_, player, user);
  }
  // A player the table does not list is still reported: the world side decides what that is.
  void DisconnectNow(multiplayer::PlayerId player, const platform::io::Guid& user,
                     platform::transport::DisconnectReason reason) {
    std::optional<ConnectedPlayerTable::Leave> leaving;
    if (const ConnectedPlayer* record = players_.FindByPlayer(player)) {
      const std::int32_t peer = record->PeerId;
      try {
        if (record->AreaId) LeaveNow(player);
      } catch (...) {
        (void)players_.RemoveByPeer(peer);
        throw;
      }
      leaving.emplace(players_.BeginDisconnect(peer));
    }
    OnPlayerDisconnected.Raise(context_, player, user, reason);
  }
  // Only a listed player asks the relay for an area.
  void JoinNow(multiplayer::PlayerId player, multiplayer::AreaId area) {
    const ConnectedPlayer* record = players_.FindByPlayer(player);
    if (record == nullptr) throw std::logic_error("Join of a player the table does not list");
    if (record->AreaId && *record->AreaId != area) LeaveNow(player);
    if (players_.CreateArea(area)) OnAreaCreated.Raise(context_, area);
    if (players_.JoinArea(player, area)) OnPlayerJoinedArea.Raise(context_, player, area);
  }
  void LeaveNow(multiplayer::PlayerId player) {
    ConnectedPlayerTable::Leave leaving = players_.BeginLeaveArea(player);
    if (!leaving) return;
    const std::optional<multiplayer::AreaId> left = leaving.Area();
    const auto* members = players_.Members(*left);
    const bool emptied = members == nullptr || members->empty();
    try {
      OnPlayerLeftArea.Raise(context_, player, *left);
    } catch (...) {
      leaving.End();
      if (emptied) (void)players_.DeleteArea(*left);
      throw;
    }
    leaving.End();
    if (emptied) {
      OnAreaDeleted.Raise(context_, *left);
      (void)players_.DeleteArea(*left);
    }
  }

  ConnectedPlayerTable players_{PeerManager::kMaxConnectedPlayers};
  RelayNetworkThreadContext context_{players_};
  EcsScheduler* relayThread_ = nullptr;
};

}  // namespace relay::testing
