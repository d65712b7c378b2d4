#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/io/Guid.h"
#include "platform/transport/NetPeer.h"
#include "relay/server/ConnectedPlayersView.h"
#include "relay/server/PlayerRoster.h"

namespace relay {

// One connected player: what admission, routing, areas and kicks need to know about it.
struct ConnectedPlayer {
  std::int32_t PeerId = 0;
  multiplayer::PlayerId PlayerId;
  // Empty when no known user holds the PlayerId (only a caller that pairs numbers by hand).
  platform::io::Guid UserGuid;
  // Null until the relay hands the transport's peer over (tables filled without a transport).
  std::shared_ptr<platform::transport::NetPeer> Peer;
  // Empty while the player is in no area.
  std::optional<multiplayer::AreaId> AreaId;
  bool HandshakeCompleted = false;
};

// The connected players, one record each, found by peer id, PlayerId, user GUID or area, with
// the connect order and the live areas in creation order. Every change goes through this
// class, so a record is in every index or in none. Bounded: at most Capacity() records (peer
// ids and PlayerIds come from remote admissions); an area whose last member is removed with
// its record ends with it. No lock: the relay thread owns it; other threads read who is
// connected from its View(), which the add and the removal keep in step.
//
// A player whose leave of an area or disconnect is being told stays listed, marked as
// leaving, for as long as its Leave lives: last in the area's or the connect order's
// WithLeaving() list, found by PlayerAreaWithLeaving, and in no other view (the relay's own
// reads see it gone at once). The Leave erases the listing when it ends, however it ends.
class ConnectedPlayerTable {
 public:
  using PeerId = std::int32_t;

  class [[nodiscard]] Leave {
   public:
    Leave() = default;
    Leave(Leave&& other) noexcept;
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    Leave& operator=(Leave&&) = delete;
    ~Leave() { End(); }

    // False when there was nothing to leave.
    explicit operator bool() const { return table_ != nullptr; }
    // The area left; empty for a disconnect.
    const std::optional<multiplayer::AreaId>& Area() const { return area_; }
    // Erases the leaver's listing now instead of at the end of the scope. Idempotent.
    void End() noexcept;

   private:
    friend class ConnectedPlayerTable;
    Leave(ConnectedPlayerTable& table, multiplayer::PlayerId player,
          std::optional<multiplayer::AreaId> area)
        : table_(&table), player_(player), area_(area) {}

    ConnectedPlayerTable* table_ = nullptr;
    multiplayer::PlayerId player_;
    std::optional<multiplayer::AreaId> area_;
  };

  explicit ConnectedPlayerTable(std::size_t capacity) : capacity_(capacity), view_(capacity) {}

  std::size_t Count() const { return players_.size(); }
  std::size_t Capacity() const { return capacity_; }
  bool IsFull() const { return players_.size() >= capacity_; }
  // The users and the count as of the last add or removal; read on any thread.
  const ConnectedPlayersView& View() const { return view_; }

  // Lists the record last in connect order, first dropping every record that holds its peer
  // id or its PlayerId (a listing left over from a connection whose end was not handled). The
  // record's area is ignored: a new record is in no area. False, with no change, when the
  // table is full after the drops.
  bool Add(ConnectedPlayer record);
  // Forgets the record of the peer, its area membership included (an area left empty ends
  // without a word: the caller takes the player out of its area first when the others are
  // to hear of it); the removed record, or nullopt when no record holds the peer.
  std::optional<ConnectedPlayer> RemoveByPeer(PeerId peerId);
  // As RemoveByPeer, but the player stays last in PlayerList().WithLeaving() until the Leave
  // ends. An empty Leave when no record holds the peer.
  Leave BeginDisconnect(PeerId peerId);

  const ConnectedPlayer* FindByPeer(PeerId peerId) const;
  const ConnectedPlayer* FindByPlayer(multiplayer::PlayerId player) const;
  const ConnectedPlayer* FindByUser(const platform::io::Guid& user) const;
  // False when no record holds the peer.
  bool MarkHandshakeCompleted(PeerId peerId);
  bool SetPeer(multiplayer::PlayerId player, std::shared_ptr<platform::transport::NetPeer> peer);

  // PlayerIds in connect order.
  const PlayerRoster& PlayerList() const { return order_; }

  // Live areas in creation order.
  const std::vector<multiplayer::AreaId>& AreaList() const { return areaOrder_; }
  bool HasArea(multiplayer::AreaId area) const { return members_.contains(area); }
  // Members in join order; null for an area that is not live.
  const PlayerRoster* Members(multiplayer::AreaId area) const;
  // Lists the area (no members) last in creation order; false when it is live already.
  bool CreateArea(multiplayer::AreaId area);
  // Ends an area; its members, if any, are left in no area. False when it was not live.
  bool DeleteArea(multiplayer::AreaId area);
  // Puts a connected player into a live area (last in join order), leaving the area it was in
  // first. False, with no change, when the player has no record, the area is not live or the
  // player is a member already.
  bool JoinArea(multiplayer::PlayerId player, multiplayer::AreaId area);
  // Takes the player out of its area; the area it left, or nullopt when it was in none.
  std::optional<multiplayer::AreaId> LeaveArea(multiplayer::PlayerId player);
  // As LeaveArea, but the player stays last in the area's Members()->WithLeaving() until the
  // Leave ends (if the area is still live then). An empty Leave when it was in no area.
  Leave BeginLeaveArea(multiplayer::PlayerId player);
  // The area the player is leaving while that leave is told, else its area.
  std::optional<multiplayer::AreaId> PlayerAreaWithLeaving(multiplayer::PlayerId player) const;

  // Empties the table.
  void Clear();

 private:
  ConnectedPlayer* Find(multiplayer::PlayerId player);
  // `leaving`: the player stays listed as a leaver in the connect order.
  void EraseRecord(std::unordered_map<multiplayer::PlayerId, ConnectedPlayer>::iterator it,
                   bool leaving = false);
  void EndLeave(multiplayer::PlayerId player,
                const std::optional<multiplayer::AreaId>& area) noexcept;

  std::size_t capacity_;
  ConnectedPlayersView view_;
  std::unordered_map<multiplayer::PlayerId, ConnectedPlayer> players_;
  // The records themselves (a node of players_ stays where it is until it is erased, and
  // EraseRecord() erases both), so a received message finds its sender in one lookup.
  std::unordered_map<PeerId, ConnectedPlayer*> byPeer_;
  std::unordered_map<platform::io::Guid, multiplayer::PlayerId> byUser_;
  PlayerRoster order_;
  std::unordered_map<multiplayer::AreaId, PlayerRoster> members_;
  std::vector<multiplayer::AreaId> areaOrder_;
  // The area leaves being told, oldest first; as deep as leaves nest within each other's
  // handlers.
  std::vector<std::pair<multiplayer::PlayerId, multiplayer::AreaId>> leavingAreas_;
};

}  // namespace relay
