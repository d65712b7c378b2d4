/*
 * Gives each user GUID a PlayerId at admission and answers lookups between users, PlayerIds and
 * peers. Two stores carry the state: users_ pairs numbers with GUIDs and nothing here removes a
 * pair, while players_ holds a record only while a peer is connected. TryAssignPlayerId fills the
 * first, and RegisterPeer, called afterwards with that number, copies the user from it into a new
 * record. A disconnect drops the record alone, so a returning user finds its old number.
 */
#include "relay/server/PeerManager.h"

#include <stdexcept>

namespace relay {

using multiplayer::PlayerId;
using multiplayer::PlayerIdAssignmentMode;
using platform::io::Guid;

PeerManager::PeerManager(platform::logging::Logger logger) : logger_(std::move(logger)) {}

bool PeerManager::TryAssignPlayerId(const Guid& userGuid,
                                    const multiplayer::RelayConnectionOptions& options,
                                    PlayerId& playerId) {
  // A hit has already written the kept number to playerId, so it stays there even when the check
  // below refuses it.
  if (users_.Reverse().TryGetValue(userGuid, playerId)) {
    logger_.Information("User with GUID {UserGuid} reconnected, using existing UserId {PlayerId}",
                        userGuid, playerId);
    return CheckKeptNumber(userGuid, options, playerId);
  }

  // A refused new user leaves with 0, the server's number.
  playerId = PlayerId::Server;
  const PlayerId requested = options.playerId;
  switch (options.assignmentMode) {
    case PlayerIdAssignmentMode::Automatic:
      // Each pass moves the counter on, so this ends after at most 65,535 passes.
      while (nextPlayerId_ != 0) {
        const PlayerId candidate(nextPlayerId_);
        // After 65535 the cast wraps to 0, which ends the loop and makes later automatic requests
        // of new users fail. Numbers taken through the other modes are skipped: with the counter
        // at 1 and 1 and 2 taken, the user gets 3 and the counter stands at 4.
        nextPlayerId_ = static_cast<std::uint16_t>(nextPlayerId_ + 1);
        if (!users_.Forward().ContainsKey(candidate)) return Assign(userGuid, candidate, playerId);
      }
      logger_.Error("No available PlayerId to assign");
      return false;

    case PlayerIdAssignmentMode::AtLeast:
      // A wider counter, so that the scan stops after 65,535 instead of wrapping.
      if (!requested.IsServer()) {
        // Leaves the automatic counter alone. A request for 5 with 5 and 6 taken gives 7.
        for (std::uint32_t n = requested.Value(); n <= kMaxPlayerId; ++n) {
          const PlayerId candidate(static_cast<std::uint16_t>(n));
          if (!users_.Forward().ContainsKey(candidate))
            return Assign(userGuid, candidate, playerId);
        }
      }
      logger_.Error("No available PlayerId to assign");
      return false;

    case PlayerIdAssignmentMode::Exact:
      if (requested.IsServer()) {
        logger_.Error("Cannot assign PlayerId.Invalid");
        return false;
      }
      if (users_.Forward().ContainsKey(requested)) {
        logger_.Error("PlayerId {Id} is already assigned to another user", requested);
        return false;
      }
      return Assign(userGuid, requested, playerId);
  }
  throw std::out_of_range(
      "Specified argument was out of the range of valid values. (Parameter "
      "'AssignmentMode')");
}

// Judges a returning user's number without ever changing it: a kept 7 passes AtLeast 5 but fails
// AtLeast 9, and passes Exact only for 7. Automatic accepts whatever was kept.
bool PeerManager::CheckKeptNumber(const Guid& userGuid,
                                  const multiplayer::RelayConnectionOptions& options,
                                  PlayerId kept) const {
  switch (options.assignmentMode) {
    case PlayerIdAssignmentMode::Exact:
      if (kept == options.playerId) return true;
      logger_.Error(
          "PlayerId {PlayerId} does not match expected PlayerId {OptionsPlayerId} for user "
          "{OptionsUserGuid}",
          kept, options.playerId, userGuid);
      return false;
    case PlayerIdAssignmentMode::AtLeast:
      if (kept >= options.playerId) return true;
      logger_.Error(
          "PlayerId {PlayerId} is less than expected PlayerId {OptionsPlayerId} for user "
          "{OptionsUserGuid}",
          kept, options.playerId, userGuid);
      return false;
    default:
      return true;
  }
}

// Callers must have checked that neither the user nor the number is in users_ yet.
bool PeerManager::Assign(const Guid& userGuid, PlayerId candidate, PlayerId& playerId) {
  users_.Add(candidate, userGuid);
  playerId = candidate;
  return true;
}

bool PeerManager::IsConnected(const Guid& userGuid) const {
  return players_.FindByUser(userGuid) != nullptr;
}

std::vector<Guid> PeerManager::ConnectedUserGuids() const {
  std::vector<Guid> users;
  users.reserve(players_.Count());
  for (const PlayerId player : players_.PlayerList()) {
    const ConnectedPlayer* record = players_.FindByPlayer(player);
    // A record has no user when its number was not in users_ at registration.
    if (record != nullptr && !record->UserGuid.IsEmpty()) users.push_back(record->UserGuid);
  }
  return users;
}

bool PeerManager::TryGetUserGuid(PlayerId playerId, Guid& userGuid) const {
  return users_.Forward().TryGetValue(playerId, userGuid);
}

bool PeerManager::TryGetPlayerId(const Guid& userGuid, PlayerId& playerId) const {
  return users_.Reverse().TryGetValue(userGuid, playerId);
}

bool PeerManager::TryGetPeerId(PlayerId playerId, PeerId& peerId) const {
  const ConnectedPlayer* record = players_.FindByPlayer(playerId);
  // On false, peerId keeps the caller's value.
  if (record == nullptr) return false;
  peerId = record->PeerId;
  return true;
}

bool PeerManager::TryGetPlayerIdOfPeer(PeerId peerId, PlayerId& playerId) const {
  const ConnectedPlayer* record = players_.FindByPeer(peerId);
  if (record == nullptr) return false;
  playerId = record->PlayerId;
  return true;
}

bool PeerManager::RegisterPeer(PeerId peerId, PlayerId playerId,
                               std::shared_ptr<platform::transport::NetPeer> peer) {
  // The user is copied once, here, so the number must be assigned before the peer is registered; a
  // failed lookup does not stop the registration.
  ConnectedPlayer record;
  record.PeerId = peerId;
  record.PlayerId = playerId;
  (void)users_.Forward().TryGetValue(playerId, record.UserGuid);
  record.Peer = std::move(peer);
  return players_.Add(std::move(record));
}

bool PeerManager::IsHandshakeCompleted(PeerId peerId) const {
  const ConnectedPlayer* record = players_.FindByPeer(peerId);
  return record != nullptr && record->HandshakeCompleted;
}

std::pair<PlayerId, Guid> PeerManager::HandlePeerDisconnected(PeerId peerId) {
  // The report reads the record, so it must come before the removal.
  const auto result = ReportPeerDisconnected(peerId);
  (void)players_.RemoveByPeer(peerId);
  return result;
}

std::pair<PlayerId, Guid> PeerManager::ReportPeerDisconnected(PeerId peerId) const {
  const ConnectedPlayer* record = players_.FindByPeer(peerId);
  // An unfinished handshake only adds a warning: a peer with a record still goes on to have its
  // player and user returned. Without a record both this line and the error below are logged.
  if (record == nullptr || !record->HandshakeCompleted) {
    logger_.Warning("Peer {Id} disconnected before handshake completed", peerId);
  }
  if (record == nullptr) {
    logger_.Error("Peer {PlayerId} disconnected, but no associated UserId found", peerId);
    return {PlayerId::Server, Guid::Empty()};
  }
  const PlayerId playerId = record->PlayerId;
  Guid user;
  if (!users_.Forward().TryGetValue(playerId, user)) {
    logger_.Error("Peer {PlayerId} disconnected, but no associated UserId found in known players",
                  peerId);
    return {PlayerId::Server, Guid::Empty()};
  }
  logger_.Information("Peer {PlayerId} (user [{Guid}]) disconnected", peerId, user);
  return {playerId, user};
}

}  // namespace relay
