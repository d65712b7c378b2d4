/*
 * Holds one record per connected player in players_, with side indexes by peer, user, connect
 * order and area that lead back to it. Add fills those indexes, and EraseRecord takes a record out
 * of them for a replacement, a removal or a disconnect. The area methods change a record's AreaId
 * together with the area's roster, so the two agree on membership. BeginDisconnect and
 * BeginLeaveArea clear the live state first and return a Leave, whose end reaches EndLeave and
 * drops the remaining leaver's mark.
 */
#include "relay/server/ConnectedPlayerTable.h"

#include <algorithm>
#include <utility>

namespace relay {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using platform::io::Guid;

namespace {
template <class T>
void EraseFirst(std::vector<T>& list, const T& value) {
  // Keeps the order of the remaining elements, which areaOrder_ relies on; an absent value changes
  // nothing.
  const auto it = std::find(list.begin(), list.end(), value);
  if (it != list.end()) list.erase(it);
}
}  // namespace

bool ConnectedPlayerTable::Add(ConnectedPlayer record) {
  if (const auto held = byPeer_.find(record.PeerId); held != byPeer_.end()) {
    EraseRecord(players_.find(held->second->PlayerId));
  }
  // Looked up only after the peer's drop, since that may have erased this very record. The peer id
  // and the PlayerId can also belong to two different records, and then both go.
  if (const auto held = players_.find(record.PlayerId); held != players_.end()) EraseRecord(held);
  // Tested after the drops, so a returning player reuses its own slot: with capacity 2 and two
  // records, re-adding one of them succeeds, while a third player is refused. Any drop makes room,
  // so a refusal means nothing was dropped.
  if (IsFull()) return false;
  record.AreaId.reset();
  // Copied out because the record is moved from below, while the PlayerId is still needed as the
  // key.
  const PlayerId player = record.PlayerId;
  // Numbers paired by hand may have no user; they are found by peer and PlayerId only.
  if (!record.UserGuid.IsEmpty()) byUser_.emplace(record.UserGuid, player);
  order_.Add(player);
  ConnectedPlayer& listed = players_.emplace(player, std::move(record)).first->second;
  byPeer_.emplace(listed.PeerId, &listed);
  // Comes last, so other threads see the new count only once all indexes hold the record.
  view_.Listed(listed.UserGuid);
  return true;
}

std::optional<ConnectedPlayer> ConnectedPlayerTable::RemoveByPeer(PeerId peerId) {
  const auto held = byPeer_.find(peerId);
  if (held == byPeer_.end()) return std::nullopt;
  const auto it = players_.find(held->second->PlayerId);
  // A copy, because EraseRecord destroys the node that `it` points to.
  ConnectedPlayer removed = it->second;
  EraseRecord(it);
  return removed;
}

ConnectedPlayerTable::Leave ConnectedPlayerTable::BeginDisconnect(PeerId peerId) {
  const auto held = byPeer_.find(peerId);
  if (held == byPeer_.end()) return {};
  const auto it = players_.find(held->second->PlayerId);
  // Saved before the erase invalidates `it`; the Leave needs the id to find the listing in order_
  // afterwards.
  const PlayerId player = it->first;
  EraseRecord(it, true);
  // No area marks this Leave as a disconnect, which sends EndLeave to order_ instead of a roster.
  return Leave(*this, player, std::nullopt);
}

void ConnectedPlayerTable::EraseRecord(std::unordered_map<PlayerId, ConnectedPlayer>::iterator it,
                                       bool leaving) {
  // A reference into the node being erased: every index below is cleaned through its fields, so
  // players_.erase has to stay the last step.
  const ConnectedPlayer& record = it->second;
  view_.Erased(record.UserGuid);
  if (record.AreaId) {
    if (const auto area = members_.find(*record.AreaId); area != members_.end()) {
      (void)area->second.Remove(record.PlayerId);
      // Nobody can leave it any more, so nothing else would end it.
      if (area->second.empty()) {
        members_.erase(area);
        EraseFirst(areaOrder_, *record.AreaId);
      }
    }
  }
  // Mirrors Add, which indexes a record by user only when its GUID is not empty.
  if (!record.UserGuid.IsEmpty()) byUser_.erase(record.UserGuid);
  byPeer_.erase(record.PeerId);
  if (leaving) {
    (void)order_.BeginLeaving(record.PlayerId);
  } else {
    (void)order_.Remove(record.PlayerId);
  }
  players_.erase(it);
}

const ConnectedPlayer* ConnectedPlayerTable::FindByPeer(PeerId peerId) const {
  // One lookup per received message: the index holds the record itself.
  const auto held = byPeer_.find(peerId);
  return held == byPeer_.end() ? nullptr : held->second;
}

const ConnectedPlayer* ConnectedPlayerTable::FindByPlayer(PlayerId player) const {
  const auto it = players_.find(player);
  return it == players_.end() ? nullptr : &it->second;
}

const ConnectedPlayer* ConnectedPlayerTable::FindByUser(const Guid& user) const {
  const auto held = byUser_.find(user);
  // Goes through the PlayerId, so a user lookup costs two finds where a peer lookup costs one.
  return held == byUser_.end() ? nullptr : FindByPlayer(held->second);
}

ConnectedPlayer* ConnectedPlayerTable::Find(PlayerId player) {
  const auto it = players_.find(player);
  return it == players_.end() ? nullptr : &it->second;
}

bool ConnectedPlayerTable::MarkHandshakeCompleted(PeerId peerId) {
  const auto held = byPeer_.find(peerId);
  if (held == byPeer_.end()) return false;
  held->second->HandshakeCompleted = true;
  return true;
}

bool ConnectedPlayerTable::SetPeer(PlayerId player,
                                   std::shared_ptr<platform::transport::NetPeer> peer) {
  ConnectedPlayer* record = Find(player);
  if (record == nullptr) return false;
  record->Peer = std::move(peer);
  return true;
}

const PlayerRoster* ConnectedPlayerTable::Members(AreaId area) const {
  const auto it = members_.find(area);
  return it == members_.end() ? nullptr : &it->second;
}

bool ConnectedPlayerTable::CreateArea(AreaId area) {
  // Only a connected player's join creates an area and the join follows at once, so the
  // live areas never outnumber the records by more than one.
  if (!members_.try_emplace(area).second) return false;
  areaOrder_.push_back(area);
  return true;
}

bool ConnectedPlayerTable::DeleteArea(AreaId area) {
  const auto it = members_.find(area);
  if (it == members_.end()) return false;
  // Leavers have left it already (and may be in another area by now).
  for (const PlayerId member : it->second) {
    if (ConnectedPlayer* record = Find(member)) record->AreaId.reset();
  }
  // Only after the loop, which walks this roster to clear each member's AreaId.
  members_.erase(it);
  EraseFirst(areaOrder_, area);
  return true;
}

bool ConnectedPlayerTable::JoinArea(PlayerId player, AreaId area) {
  ConnectedPlayer* record = Find(player);
  const auto target = members_.find(area);
  // All refusals come before the first change, so a failed join leaves the player in its old area.
  if (record == nullptr || target == members_.end()) return false;
  if (std::find(target->second.begin(), target->second.end(), player) != target->second.end()) {
    return false;
  }
  // A player in area 1 joining area 2 is dropped from roster 1 before its AreaId becomes 2. An old
  // area left empty stays live here, unlike in EraseRecord, until DeleteArea ends it.
  if (record->AreaId) {
    if (const auto old = members_.find(*record->AreaId); old != members_.end()) {
      (void)old->second.Remove(player);
    }
  }
  record->AreaId = area;
  target->second.Add(player);
  return true;
}

std::optional<AreaId> ConnectedPlayerTable::LeaveArea(PlayerId player) {
  ConnectedPlayer* record = Find(player);
  if (record == nullptr || !record->AreaId) return std::nullopt;
  // Copied before the reset, since the roster lookup and the result both need it.
  const AreaId area = *record->AreaId;
  record->AreaId.reset();
  if (const auto it = members_.find(area); it != members_.end()) (void)it->second.Remove(player);
  return area;
}

ConnectedPlayerTable::Leave ConnectedPlayerTable::BeginLeaveArea(PlayerId player) {
  ConnectedPlayer* record = Find(player);
  if (record == nullptr || !record->AreaId) return {};
  const AreaId area = *record->AreaId;
  record->AreaId.reset();
  if (const auto it = members_.find(area); it != members_.end()) {
    (void)it->second.BeginLeaving(player);
  }
  // The record no longer names the area, so this entry is what lets PlayerAreaWithLeaving still
  // answer with it.
  leavingAreas_.emplace_back(player, area);
  return Leave(*this, player, area);
}

std::optional<AreaId> ConnectedPlayerTable::PlayerAreaWithLeaving(PlayerId player) const {
  // Searched from the newest entry, so the innermost leave wins. If player 7 is leaving area 1 and
  // a handler moves it into area 2 and out again, the entries are (7,1), (7,2): the answer is 2
  // until the inner Leave ends, then 1.
  const auto leaving = std::find_if(leavingAreas_.rbegin(), leavingAreas_.rend(),
                                    [player](const auto& leave) { return leave.first == player; });
  if (leaving != leavingAreas_.rend()) return leaving->second;
  const ConnectedPlayer* record = FindByPlayer(player);
  return record == nullptr ? std::nullopt : record->AreaId;
}

void ConnectedPlayerTable::EndLeave(PlayerId player, const std::optional<AreaId>& area) noexcept {
  if (!area) {
    order_.EndLeaving(player);
    return;
  }
  const auto leaving =
      std::find(leavingAreas_.rbegin(), leavingAreas_.rend(), std::pair(player, *area));
  // A reverse iterator's base() lies one element further on, so it is advanced first: for the last
  // of three entries, base() is the end, while next().base() is index 2, the entry itself.
  if (leaving != leavingAreas_.rend()) leavingAreas_.erase(std::next(leaving).base());
  // The area may have been deleted while the leave was being told; then there is no roster left to
  // clean.
  if (const auto it = members_.find(*area); it != members_.end()) it->second.EndLeaving(player);
}

ConnectedPlayerTable::Leave::Leave(Leave&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), player_(other.player_), area_(other.area_) {}

void ConnectedPlayerTable::Leave::End() noexcept {
  if (table_ == nullptr) return;
  // The pointer is cleared before the call, so a later End() or the destructor does nothing. Until
  // then the table must outlive the Leave.
  std::exchange(table_, nullptr)->EndLeave(player_, area_);
}

void ConnectedPlayerTable::Clear() {
  players_.clear();
  byPeer_.clear();
  byUser_.clear();
  order_.Clear();
  members_.clear();
  areaOrder_.clear();
  leavingAreas_.clear();
  // One empty snapshot for the whole clearing, rather than one per record.
  view_.Cleared();
}

}  // namespace relay
