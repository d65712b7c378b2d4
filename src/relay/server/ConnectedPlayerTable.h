#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "multiplayer/Ids.h"
#include "platform/io/Guid.h"
#include "platform/transport/NetPeer.h"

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
// its record ends with it. No lock: the relay thread owns it.
class ConnectedPlayerTable {
 public:
  using PeerId = std::int32_t;

  explicit ConnectedPlayerTable(std::size_t capacity) : capacity_(capacity) {}

  std::size_t Count() const { return players_.size(); }
  std::size_t Capacity() const { return capacity_; }
  bool IsFull() const { return players_.size() >= capacity_; }

  // Lists the record last in connect order, first dropping every record that holds its peer
  // id or its PlayerId (a listing left over from a connection whose end was not handled). The
  // record's area is ignored: a new record is in no area. False, with no change, when the
  // table is full after the drops.
  bool Add(ConnectedPlayer record);
  // Forgets the record of the peer, its area membership included (an area left empty ends
  // without a word: the caller takes the player out of its area first when the others are
  // to hear of it); the removed record, or nullopt when no record holds the peer.
  std::optional<ConnectedPlayer> RemoveByPeer(PeerId peerId);

  const ConnectedPlayer* FindByPeer(PeerId peerId) const;
  const ConnectedPlayer* FindByPlayer(multiplayer::PlayerId player) const;
  const ConnectedPlayer* FindByUser(const platform::io::Guid& user) const;
  // False when no record holds the peer.
  bool MarkHandshakeCompleted(PeerId peerId);
  bool SetPeer(multiplayer::PlayerId player, std::shared_ptr<platform::transport::NetPeer> peer);

  // PlayerIds in connect order.
  const std::vector<multiplayer::PlayerId>& PlayerList() const { return order_; }

  // Live areas in creation order.
  const std::vector<multiplayer::AreaId>& AreaList() const { return areaOrder_; }
  bool HasArea(multiplayer::AreaId area) const { return members_.contains(area); }
  // Members in join order; null for an area that is not live.
  const std::vector<multiplayer::PlayerId>* Members(multiplayer::AreaId area) const;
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

  // Empties the table.
  void Clear();

 private:
  ConnectedPlayer* Find(multiplayer::PlayerId player);
  void EraseRecord(std::unordered_map<multiplayer::PlayerId, ConnectedPlayer>::iterator it);

  std::size_t capacity_;
  std::unordered_map<multiplayer::PlayerId, ConnectedPlayer> players_;
  std::unordered_map<PeerId, multiplayer::PlayerId> byPeer_;
  std::unordered_map<platform::io::Guid, multiplayer::PlayerId> byUser_;
  std::vector<multiplayer::PlayerId> order_;
  std::unordered_map<multiplayer::AreaId, std::vector<multiplayer::PlayerId>> members_;
  std::vector<multiplayer::AreaId> areaOrder_;
};

}  // namespace relay
