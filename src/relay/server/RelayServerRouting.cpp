// The receive handling: sender resolution, dispatch by code, custom relay routing and areas.
#include <algorithm>
#include <exception>
#include <string>

#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/RelayControlMessages.h"
#include "multiplayer/ServerEventHeader.h"
#include "relay/server/RelayServer.h"

namespace relay {

using multiplayer::AreaId;
using multiplayer::PlayerId;
using multiplayer::RelayEventTarget;
using multiplayer::RelayMessageCode;
using platform::transport::DeliveryMethod;
using platform::transport::NetPeer;

// A message too short for what its code says it holds ends here, with its sender named, instead
// of in the network scheduler's catch-all as a server error.
void RelayServer::HandleReceive(const std::shared_ptr<NetPeer>& peer,
                                std::span<const std::uint8_t> message,
                                DeliveryMethod delivery) try {
  // The reader keeps its own position while `message` stays whole, so routes can parse the header
  // and still forward the complete bytes, code included.
  platform::io::ByteReader reader(message);
  const auto code = static_cast<RelayMessageCode>(reader.ReadU8());
  const std::uint8_t codeValue = multiplayer::ToByte(code);

  const ConnectedPlayer* record = players_.FindByPeer(peer->Id());
  if (record == nullptr) {
    badInput_.Warning("Received event {Event} from unknown peer {Id}", codeValue, peer->Id());
    return;
  }
  // Copies: a handler below may end the sender, and its record with it.
  const PlayerId sender = record->PlayerId;
  const platform::io::Guid user = record->UserGuid;
  // A record without a user identity may not act: its message is logged and dropped before
  // dispatch.
  if (user.IsEmpty()) {
    badInput_.Warning("Received event {Event} from unknown user {UserId}", codeValue, sender);
    return;
  }

  // The record can be passed by reference here because no handler has run yet.
  if (multiplayer::IsClientRpcEvent(code)) {
    RouteCustomEvent(*peer, *record, reader, message, code, delivery);
    return;
  }
  // Both groups go to the handler table first; a true result from Invoke ends the matter. Only the
  // log level differs when nobody handled the code: Warning for a server RPC, Error for a built-in
  // event.
  if (multiplayer::IsServerRpcEvent(code) || multiplayer::IsBuiltInEvent(code)) {
    const multiplayer::ServerEventHeader header{code, sender};
    if (ServerEventHandlers.Invoke(context_, header, reader)) return;
    if (multiplayer::IsServerRpcEvent(code)) {
      badInput_.Warning(
          "Unhandled server RPC event {EventCode} from peer {PeerId} with UserGuid {UserGuid}",
          codeValue, peer->Id(), user);
    } else {
      badInput_.Error("Unhandled event {EventCode} from peer {PeerId} with UserGuid {UserGuid}",
                      codeValue, peer->Id(), user);
    }
    return;
  }
  // Of the codes left, a client may send only the area request. The other named ones are logged as
  // errors and dropped, with the connection kept.
  switch (code) {
    case RelayMessageCode::OtherPlayerAreaEvent:
      badInput_.Error("Other player area event from peer {Id} with UserGuid {UserGuid}", peer->Id(),
                      user);
      return;
    case RelayMessageCode::OtherPlayerConnectionEvent:
      badInput_.Error("Other player connection event from peer {Id} with UserGuid {UserGuid}",
                      peer->Id(), user);
      return;
    case RelayMessageCode::AreaEvent:
      badInput_.Error("Area event from peer {Id} with UserGuid {UserGuid}", peer->Id(), user);
      return;
    case RelayMessageCode::RequestAreaEvent:
      HandleAreaRequest(peer, sender, reader);
      return;
    case RelayMessageCode::HandshakeConnected:
      badInput_.Error("Handshake connected from peer {Id} with UserGuid {UserGuid}", peer->Id(),
                      user);
      return;
    // A code outside the enum also lands here, since the cast from the raw byte does not check it;
    // it is dropped without a log line.
    default:
      return;
  }
} catch (const platform::io::ReadError& error) {
  // The handler of a function try block sees the parameters but not the locals of the body, so the
  // player is looked up again from the peer.
  PlayerId player;
  (void)peerManager_.TryGetPlayerIdOfPeer(peer->Id(), player);
  // The key is the code byte, player and peer; an empty message has no first byte and counts as
  // code 0. The text is built in a callback, so the string is only put together if the callback
  // runs.
  badInput_.ReportWith({message.empty() ? std::uint8_t{0} : message[0], player, peer->Id()},
                       [&] { return "truncated message: " + std::string(error.what()); });
}

// Parses the header, checks the sender it names and picks the recipients by target. The message
// goes out unchanged, so recipients see the header exactly as the client wrote it.
void RelayServer::RouteCustomEvent(const NetPeer& sender, const ConnectedPlayer& senderRecord,
                                   platform::io::ByteReader& reader,
                                   std::span<const std::uint8_t> message, RelayMessageCode code,
                                   DeliveryMethod delivery) {
  const PlayerId senderId = senderRecord.PlayerId;
  const multiplayer::CustomRelayEventHeader header =
      multiplayer::GetCustomRelayEventHeader(reader, code);
  // The client wrote this id itself. Since the bytes are forwarded as they are, a mismatch let
  // through here would reach the others under another player's name.
  if (header.sender != senderId) {
    badInput_.Warning("Header sender {Sender} does not match real sender {User}", header.sender,
                      senderId);
    return;
  }
  // The area and global targets share one implementation each, with a flag for whether the sender
  // gets its own message back. A target not listed here is dropped without a log line.
  switch (header.target) {
    case RelayEventTarget::AreaOfInterestOthers:
      RouteToArea(sender, senderRecord, message, delivery, false);
      return;
    case RelayEventTarget::AreaOfInterestAll:
      RouteToArea(sender, senderRecord, message, delivery, true);
      return;
    case RelayEventTarget::GlobalOthers:
    case RelayEventTarget::GlobalAll: {
      const bool includeSender = header.target == RelayEventTarget::GlobalAll;
      for (const PlayerId player : players_.PlayerList()) {
        const ConnectedPlayer* recipient = players_.FindByPlayer(player);
        // The player list and the records are separate lookups, so an id without a record is
        // passed over.
        if (recipient == nullptr) continue;
        // The sender is recognised by the address of its peer object, not by player id.
        if (!includeSender && recipient->Peer.get() == &sender) continue;
        DeliverIfReady(*recipient, message, delivery);
      }
      return;
    }
    case RelayEventTarget::EntityOwner:
      RouteToEntityOwner(reader, message, delivery);
      return;
    case RelayEventTarget::TargetPlayers:
      RouteToTargets(header, message, delivery);
      return;
    default:
      return;
  }
}

// Sends to the members of the area the sender's record names at this moment; the message itself
// carries no say in the area.
void RelayServer::RouteToArea(const NetPeer& sender, const ConnectedPlayer& senderRecord,
                              std::span<const std::uint8_t> message, DeliveryMethod delivery,
                              bool includeSender) {
  // A sender with a record has its entry, with or without an area: no area drops the message
  // without a word.
  if (!senderRecord.AreaId) return;
  const PlayerRoster* members = players_.Members(*senderRecord.AreaId);
  if (members == nullptr) return;
  const PlayerId senderId = senderRecord.PlayerId;
  for (const PlayerId member : *members) {
    // One record holds a peer, so the member that is the sender is the one whose peer is the
    // sender's: skipped without a lookup.
    if (!includeSender && member == senderId && senderRecord.Peer.get() == &sender) continue;
    const ConnectedPlayer* recipient = players_.FindByPlayer(member);
    if (recipient == nullptr) continue;
    if (!includeSender && recipient->Peer.get() == &sender) continue;
    DeliverIfReady(*recipient, message, delivery);
  }
}

// Expects the reader to stand just after the relay header, where six bytes name the entity: a
// two-byte creator id and a four-byte sequence. If they are missing, the read error ends in
// HandleReceive's catch.
void RelayServer::RouteToEntityOwner(platform::io::ByteReader& reader,
                                     std::span<const std::uint8_t> message,
                                     DeliveryMethod delivery) {
  const PlayerId creator(reader.ReadU16());
  const std::int32_t sequence = reader.ReadI32();
  const multiplayer::NetworkId entity(creator, sequence);
  // For the log only: the lookup uses the signed sequence. A sequence of -1 is logged as
  // 4294967295.
  const auto entityId = static_cast<std::uint32_t>(sequence);
  PlayerId owner;
  if (!world_.TryGetOwner(entity, owner)) {
    badInput_.Warning("Cannot relay event for entity {EntityId}, no owner found, dropping",
                      entityId);
    return;
  }
  // The lookup can succeed and still yield player 0, which stands for no valid owner here.
  if (owner.Value() == 0) {
    badInput_.Warning("Cannot relay event for entity {EntityId}, owner is invalid, dropping",
                      entityId);
    return;
  }
  const ConnectedPlayer* recipient = players_.FindByPlayer(owner);
  if (recipient == nullptr || !recipient->Peer) {
    badInput_.Error(
        "Missing peer for owner player {OwnerPlayerId} of entity {EntityId}, dropping event", owner,
        entityId);
    return;
  }
  // Unlike RouteToTargets, which skips such a recipient silently, this path logs a warning,
  // because the sole recipient is lost.
  if (!recipient->HandshakeCompleted) {
    badInput_.Warning(
        "Cannot relay event to owner player {OwnerPlayerId} of entity {EntityId}, handshake not "
        "completed",
        owner, entityId);
    return;
  }
  SendToPeer(*recipient->Peer, message, delivery);
}

// Handles each listed player on its own, so one that is missing does not keep the message from the
// rest. The loop neither removes duplicates nor leaves out the sender: an id listed twice is
// served twice.
void RelayServer::RouteToTargets(const multiplayer::CustomRelayEventHeader& header,
                                 std::span<const std::uint8_t> message, DeliveryMethod delivery) {
  for (const PlayerId target : header.targetPlayerIds) {
    const ConnectedPlayer* recipient = players_.FindByPlayer(target);
    if (recipient == nullptr) {
      badInput_.Warning("Cannot relay event to peer {UserId} - not connected", target);
      continue;
    }
    // Tested before the peer, so a null peer is reported as an error only for a player whose
    // handshake is complete.
    if (!recipient->HandshakeCompleted) continue;
    if (!recipient->Peer) {
      badInput_.Error("Cannot relay event to peer {UserId} - null", target);
      continue;
    }
    SendToPeer(*recipient->Peer, message, delivery);
  }
}

// Reads a claimed player id, a flag and, for a join only, an area id. With the code byte, a leave
// takes 4 bytes and a join 6.
void RelayServer::HandleAreaRequest(const std::shared_ptr<NetPeer>& sender, PlayerId senderId,
                                    platform::io::ByteReader& reader) {
  // Both fields are read before the id is judged, so a message cut short here is reported as
  // truncated and does not disconnect the peer.
  const PlayerId claimed(reader.ReadU16());
  const std::uint8_t flag = reader.ReadU8();
  if (claimed != senderId) {
    badInput_.Warning(
        "Player {Id} sent invalid player ID, should be {SenderId}, got {ActualPlayerId} "
        "disconnecting...",
        sender->Id(), senderId, claimed);
    // The disconnect handling runs inside this call.
    sender->Disconnect();
    return;
  }
  // Only 1 means join; every other value, not just 0, is taken as a leave.
  if (flag != 1) {
    RemovePlayerFromArea(sender, senderId);
    return;
  }
  JoinArea(sender, senderId, AreaId(reader.ReadU16()));
}

// Moves the player, then tells the joiner who is in the area and the others who came. A player in
// area 3 asking for area 5 leaves 3 first; asking for 3 again skips the leave and ends at the
// "already in area" warning, with no reply or notice.
void RelayServer::JoinArea(const std::shared_ptr<NetPeer>& sender, PlayerId player, AreaId area) {
  // A player belongs to one area at a time: a join into another area first leaves the old one
  // completely, so the old area can empty and end and its traffic stops reaching the player.
  if (const ConnectedPlayer* entry = players_.FindByPlayer(player);
      entry != nullptr && entry->AreaId && *entry->AreaId != area) {
    RemovePlayerFromArea(sender, player);
  }

  // The area has to exist before the player is put in it, and its creation is raised before the
  // join, so subscribers hear of the area first.
  if (players_.CreateArea(area)) {
    if (OnAreaCreated.HasHandlers()) OnAreaCreated.Raise(context_, area);
  }
  if (!players_.JoinArea(player, area)) {
    badInput_.Warning("Player {PlayerId} already in area {AreaId}, ignoring", player, area);
    return;
  }
  if (OnPlayerJoinedArea.HasHandlers()) OnPlayerJoinedArea.Raise(context_, player, area);

  // Looked up after the raise; handlers do not change the table.
  const PlayerRoster* members = players_.Members(area);
  if (members == nullptr) return;
  platform::io::ByteWriter join(kControlMessageCapacity);
  multiplayer::WriteAreaJoin(join, player, area, *members);
  SendControl(*sender, join);

  // One buffer is written once and sent to each other member; the joiner is skipped, having had
  // the full roster above.
  platform::io::ByteWriter notice(kControlMessageCapacity);
  multiplayer::OtherPlayerAreaMessage{player, true}.Write(notice);
  for (const PlayerId member : *members) {
    if (member == player) continue;
    const ConnectedPlayer* record = players_.FindByPlayer(member);
    if (record != nullptr && record->Peer) SendControl(*record->Peer, notice);
  }
}

// Runs in a fixed order: begin the leave, send the messages, raise the events, end the leave, then
// delete the area if it is empty. Both an explicit leave and a move to another area come through
// here.
void RelayServer::RemovePlayerFromArea(const std::shared_ptr<NetPeer>& peer, PlayerId player) {
  // The world's handlers of the leave still find the player in the area, listed as leaving.
  ConnectedPlayerTable::Leave leaving = players_.BeginLeaveArea(player);
  if (!leaving) {
    badInput_.Warning("Player {PlayerId} tried to leave area, but is not in any area", player);
    return;
  }
  // Copied out, because the id is still needed after the leave has ended.
  const AreaId area = *leaving.Area();

  // A player that leaves by disconnecting is not told: its connection has ended.
  if (peer->IsConnected()) {
    platform::io::ByteWriter leave(kControlMessageCapacity);
    multiplayer::WriteAreaLeave(leave, player);
    SendControl(*peer, leave);
  }

  platform::io::ByteWriter notice(kControlMessageCapacity);
  multiplayer::OtherPlayerAreaMessage{player, false}.Write(notice);
  const PlayerRoster* members = players_.Members(area);
  if (members != nullptr) {
    for (const PlayerId member : *members) {
      const ConnectedPlayer* record = players_.FindByPlayer(member);
      if (record != nullptr && record->Peer) SendControl(*record->Peer, notice);
    }
  }
  // Settled before any handler runs; the later deletion relies on this value and does not look at
  // the roster again.
  const bool emptied = members == nullptr || members->empty();
  // Nobody is left to leave an emptied area: it ends here or never, and its subscribers hear
  // of it whatever an earlier handler did. The first failure goes on to the caller.
  std::exception_ptr failure;
  try {
    if (OnPlayerLeftArea.HasHandlers()) OnPlayerLeftArea.Raise(context_, player, area);
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come after the leave handlers, which still need the player in the area, and before the
  // area itself is deleted.
  leaving.End();
  if (emptied) {
    try {
      if (OnAreaDeleted.HasHandlers()) OnAreaDeleted.Raise(context_, area);
    } catch (...) {
      // Keeps the earlier exception if both raises throw; this one is stored only when the leave
      // handlers succeeded.
      if (!failure) failure = std::current_exception();
    }
    (void)players_.DeleteArea(area);
    // The count is read after the deletion, so it gives the areas that remain: 2 if there were 3.
    routineLog_.Warning("Removing area {AreaId} from netContext (count {Count})", area,
                        players_.AreaList().size());
  }
  // Thrown only once the table is consistent again. In JoinArea it abandons the move: the player
  // has left the old area and does not enter the new one.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace relay
