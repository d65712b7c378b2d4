// Admission, handshake, disconnection and kicks: the relay thread's side of the transport's
// connection request, peer-connected and peer-disconnected events.
#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "multiplayer/DisconnectedReason.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "relay/server/RelayServer.h"

namespace relay {

using multiplayer::DisconnectedReason;
using multiplayer::PlayerId;
using platform::transport::ConnectionRequest;
using platform::transport::DisconnectReason;
using platform::transport::NetPeer;

namespace {

void Refuse(ConnectionRequest& request, DisconnectedReason reason) {
  const std::array<std::uint8_t, 1> data{static_cast<std::uint8_t>(reason)};
  request.Reject(data);
}

}  // namespace

void RelayServer::HandleConnectionRequest(const std::shared_ptr<ConnectionRequest>& request) {
  const platform::transport::Endpoint& ip = request->RemoteEndPoint();
  try {
    const std::vector<std::uint8_t> data = request->Data();
    platform::io::ByteReader reader(data);
    const multiplayer::RelayConnectionOptions options =
        multiplayer::RelayConnectionOptions::Read(reader);

    platform::io::Guid user;
    const std::int64_t connectTime = request->ConnectTime();
    Admission admission{options.ticket, connectTime, ip, {}, {}, 0};
    std::optional<GivenBackTicket> givenBack;
    if (!ticketStore_.TryResolve(options.ticket, user)) {
      if (const std::optional<Admission> earlier =
              TryTakeGivenBack(options.ticket, connectTime, ip)) {
        user = earlier->user;
        admission.takenBack = static_cast<std::uint8_t>(earlier->takenBack + 1);
        givenBack = GivenBackTicket{earlier->user, earlier->issued};
      } else {
        // Refusals are what a forged request flood causes: their lines have a cap of their own.
        admissionLog_.Warning("Connection request from [{Ip}] rejected: invalid or expired ticket",
                              ip);
        Refuse(*request, DisconnectedReason::ExpiredTicket);
        return;
      }
    }
    admission.user = user;
    if (peerManager_.IsConnected(user)) {
      admissionLog_.Warning(
          "Connection request from [{Ip}] rejected: already connected (user [{Guid}])", ip, user);
      Refuse(*request, DisconnectedReason::AlreadyConnected);
      return;
    }
    // The transport holds no more peers than the table has records, so this refuses only
    // when both are full; it keeps a refusal from turning into an accepted, unlisted peer.
    if (players_.IsFull()) {
      admissionLog_.Warning("Connection request from [{Ip}] rejected: {Count} players connected",
                            ip, players_.Count());
      Refuse(*request, DisconnectedReason::ServerFull);
      return;
    }

    std::optional<DisconnectedReason> reason;
    bool allowed = true;
    {
      // The validators that check the ticket find it replaced: they are told whom admission
      // let through on it (GivenBackFor).
      const ValidatingScope validating(*this, *request, givenBack);
      for (const CanConnectDelegate& validator : ConnectionValidators.Snapshot()) {
        if (!validator(options, *request, reason)) {
          allowed = false;
          break;
        }
      }
    }
    if (!allowed || reason) {
      // The validator that refused has logged why.
      Refuse(*request, reason.value_or(DisconnectedReason::Unknown));
      return;
    }

    logger_.Information("Connection request from [{Ip}] accepted (user [{Guid}])", ip, user);
    PlayerId player;
    if (!peerManager_.TryAssignPlayerId(user, options, player)) {
      logger_.Warning("Failed to assign player Id for user [{Guid}]", user);
      Refuse(*request, DisconnectedReason::Unknown);
      return;
    }

    // The transport creates the peer and sends the accept inside this call; the connect
    // handling continues here with the peer. None when the request was already answered, or
    // when the transport's live connections are at its cap: that request is refused as full.
    const std::shared_ptr<NetPeer> peer = request->Accept();
    if (!peer) {
      if (request->IsAnswered()) return;
      admissionLog_.Warning(
          "Connection request from [{Ip}] rejected: no connection free in the transport "
          "({Count} players connected)",
          ip, players_.Count());
      Refuse(*request, DisconnectedReason::ServerFull);
      return;
    }
    ContinueAccepted(peer, player, admission);
  } catch (const std::exception& e) {
    admissionLog_.Warning("Connection request from [{Ip}] rejected: invalid connection options",
                          ip);
    admissionLog_.Error(e, "Error handling connection request");
    Refuse(*request, DisconnectedReason::IncompatibleVersion);
  }
}

void RelayServer::ContinueAccepted(const std::shared_ptr<NetPeer>& peer, PlayerId player,
                                   const Admission& admission) {
  bool recorded = false;
  bool completed = false;
  std::exception_ptr failure;
  try {
    completed = CompletePeerConnected(peer, player, admission, recorded);
  } catch (...) {
    failure = std::current_exception();
  }
  if (completed) return;
  // A peer the relay does not fully know would hold a slot and receive nothing: end it.
  const std::array<std::uint8_t, 1> data{
      static_cast<std::uint8_t>(DisconnectedReason::IncompatibleVersion)};
  try {
    if (recorded) {
      // The tables list the player: the ordinary disconnect handling cleans up and tells
      // the others.
      peer->Disconnect(data);
    } else {
      // Its connect handling failed before the tables listed it: the peer is only forgotten.
      transport_.DisconnectWithoutEvent(*peer, data);
      admissions_.erase(peer->Id());
      logger_.Information(
          "Peer {Id} disconnected: {Reason}", peer->Id(),
          platform::transport::DisconnectReasonName(DisconnectReason::DisconnectPeerCalled));
      (void)peerManager_.HandlePeerDisconnected(peer->Id());
    }
  } catch (const std::exception& e) {
    logger_.Error(e, "Error disconnecting peer {Id} after a failed connection", peer->Id());
  }
  if (failure) std::rethrow_exception(failure);
}

bool RelayServer::CompletePeerConnected(const std::shared_ptr<NetPeer>& peer, PlayerId player,
                                        Admission admission, bool& recorded) {
  platform::io::Guid user;
  if (!peerManager_.TryGetUserGuid(player, user)) {
    logger_.Error(
        "Received connection event from peer {Id} with PlayerId {PlayerId}, but no UserGuid found",
        peer->Id(), player);
    return false;
  }
  // It hears of no one admitted before it: its handshake lists them (a reused peer id's
  // cursor belonged to the connection that had it before).
  connectNotices_.MarkCurrent(peer->Id());
  if (!peerManager_.RegisterPeer(peer->Id(), player, peer)) {
    logger_.Error("Player {PlayerId} not listed: {Count} players connected", player,
                  players_.Count());
    return false;
  }
  logger_.Information("Player {UserId} connected as peer {PlayerId}", player, peer->Id());
  // Marked before the handshake leaves, so events may follow right after it.
  peerManager_.MarkHandshakeCompleted(peer->Id());

  const std::int32_t nextSequence = world_.NextEntitySequence(player);
  const multiplayer::ConnectionTicket ticket = ticketStore_.Issue(user);
  admission.issued = ticket;
  admissions_.insert_or_assign(peer->Id(), admission);
  // The players connected before this one: it was listed last.
  const PlayerRoster& listed = players_.PlayerList();
  platform::io::ByteWriter handshake(kControlMessageCapacity);
  multiplayer::WriteHandshake(handshake, ticket, player, nextSequence,
                              std::span<const PlayerId>(listed.data(), listed.size() - 1));
  SendControl(*peer, handshake);
  // From here a failure ends the player through the ordinary disconnect handling.
  recorded = true;

  // The others hear of it with the next few newcomers, each player's notices written at once:
  // when that many wait, before anything else is sent to a player, or at the end of the pass.
  // Written here, in this connect's handling, the batch counts against the share of the pass
  // that admission may take, so the reads between admissions keep their pace.
  platform::io::ByteWriter notice(kControlMessageCapacity);
  multiplayer::OtherPlayerConnectionMessage{player, true}.Write(notice);
  connectNotices_.Add(peer->Id(), notice.Data());
  if (connectNotices_.Full()) FlushConnectNotices();

  ReportPlayerCount();
  if (OnPlayerConnected.HasHandlers()) OnPlayerConnected.Raise(context_, player, user);
  return true;
}

std::optional<RelayServer::Admission> RelayServer::TryTakeGivenBack(
    const multiplayer::ConnectionTicket& ticket, std::int64_t connectTime,
    const platform::transport::Endpoint& from) {
  const auto it = givenBack_.find(ticket);
  if (it == givenBack_.end()) return std::nullopt;
  const Admission admission = it->second.admission;
  const bool current = std::chrono::steady_clock::now() < it->second.until;
  if (!current || admission.connectTime != connectTime || admission.remote != from) {
    // Only the very request that connection answered may come again, and only from where that
    // connection was (a client repeats from the same socket): its bytes sent from any other
    // address or port, a capture replayed, find the ticket used, as they would without the
    // give-back, and the record stays for its owner.
    if (!current) givenBack_.erase(it);
    return std::nullopt;
  }
  givenBack_.erase(it);
  // The handshake's ticket must still be the user's: a web connect since, a kick or a ban
  // replaced or revoked it, and the old ticket stays refused.
  platform::io::Guid holder;
  if (!ticketStore_.TryResolve(admission.issued, holder) || holder != admission.user)
    return std::nullopt;
  return admission;
}

RelayServer::ValidatingScope::ValidatingScope(RelayServer& server, const ConnectionRequest& request,
                                              const std::optional<GivenBackTicket>& givenBack)
    : server_(server) {
  if (!givenBack) return;
  server_.validating_ = &request;
  server_.validatingGivenBack_ = *givenBack;
}

RelayServer::ValidatingScope::~ValidatingScope() { server_.validating_ = nullptr; }

std::optional<GivenBackTicket> RelayServer::GivenBackFor(const ConnectionRequest& request) const {
  if (validating_ != &request) return std::nullopt;
  return validatingGivenBack_;
}

void RelayServer::GiveBackTicket(const NetPeer& peer) {
  const auto it = admissions_.find(peer.Id());
  if (it == admissions_.end()) return;
  const Admission admission = it->second;
  admissions_.erase(it);
  // A client that proved its address, or acknowledged what we sent, may hold the handshake's
  // ticket: the one it used stays used. One whose proof was guessed at keeps it used too,
  // or each new connection would give the guesser its guesses again; and a ticket comes back
  // a few times at most.
  if (peer.WasReached() || peer.WasGuessedAt() || admission.takenBack >= kMaxTicketTakesBack)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (givenBack_.size() >= kMaxGivenBack) {
    // Records that can no longer be taken go: expired ones, and those whose handshake's ticket
    // the user no longer holds. A user holds one ticket, and each admission replaces it, so of
    // one user's records only the newest can be taken: however fast one account cycles its
    // connections, it keeps one record, and the table's room is for distinct users.
    std::erase_if(givenBack_, [&](const auto& entry) {
      platform::io::Guid holder;
      return entry.second.until <= now ||
             !ticketStore_.TryResolve(entry.second.admission.issued, holder) ||
             holder != entry.second.admission.user;
    });
    if (givenBack_.size() >= kMaxGivenBack) return;
  }
  givenBack_.insert_or_assign(admission.used, GivenBack{admission, now + kGiveBackMs});
}

void RelayServer::HandlePeerDisconnected(const std::shared_ptr<NetPeer>& peer,
                                         DisconnectReason reason) {
  try {
    GiveBackTicket(*peer);
    logger_.Information("Peer {Id} disconnected: {Reason}", peer->Id(),
                        platform::transport::DisconnectReasonName(reason));
    const auto [player, user] = peerManager_.ReportPeerDisconnected(peer->Id());
    const ConnectedPlayer* record = players_.FindByPeer(peer->Id());
    if (record == nullptr || record->PlayerId != player) {
      (void)players_.RemoveByPeer(peer->Id());
      throw std::logic_error("No player is recorded for peer " + std::to_string(peer->Id()));
    }
    // The others in its area hear of the leave, and an area it leaves empty ends, before the
    // record goes. A failing subscriber stops none of the steps after it (the player would
    // stay listed, the others would not hear of the leave); its failure is logged at the end.
    std::exception_ptr failure;
    try {
      if (record->AreaId) RemovePlayerFromArea(peer, player);
    } catch (...) {
      failure = std::current_exception();
    }
    // The world's handlers of the disconnect still find the player listed, as leaving.
    const ConnectedPlayerTable::Leave leaving = players_.BeginDisconnect(peer->Id());

    platform::io::ByteWriter notice(kControlMessageCapacity);
    multiplayer::OtherPlayerConnectionMessage{player, false}.Write(notice);
    for (const std::shared_ptr<NetPeer>& other : transport_.ConnectedPeers())
      SendControl(*other, notice);

    ReportPlayerCount();
    try {
      if (OnPlayerDisconnected.HasHandlers())
        OnPlayerDisconnected.Raise(context_, player, user, reason);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logger_.Error(e, "Error handling peer disconnected event");
  }
}

void RelayServer::KickPlayer(const platform::io::Guid& user, std::uint8_t reason) {
  scheduler_.Schedule([](IRelayServerNetworkThreadContext&, RelayServer* self,
                         const platform::io::Guid& u, std::uint8_t r) { self->HandleKick(u, r); },
                      this, user, reason);
}

void RelayServer::HandleKick(const platform::io::Guid& user, std::uint8_t reason) {
  PlayerId player;
  if (!peerManager_.TryGetPlayerId(user, player)) return;
  PeerManager::PeerId peerId = 0;
  if (!peerManager_.TryGetPeerId(player, peerId)) return;
  const std::shared_ptr<NetPeer> peer = transport_.GetPeerById(peerId);
  if (!peer) {
    logger_.Error("Cannot kick user [{Guid}], peer not found", user);
    return;
  }
  const std::array<std::uint8_t, 1> data{reason};
  // The disconnect handling runs inside this call.
  peer->Disconnect(data);
}

}  // namespace relay
