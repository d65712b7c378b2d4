#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "multiplayer/Ids.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "platform/io/Guid.h"
#include "platform/logging/Logger.h"
#include "relay/BiMap.h"

namespace relay {

// Who is known and who is connected: users to PlayerIds (kept for the life of
// the process, so a user keeps its number across reconnects), transport peers
// to PlayerIds, the handshake marks of peers and the assignment of PlayerIds
// at admission. No lock of its own: part of the network context the relay
// thread owns; other threads read it through the network scheduler.
class PeerManager {
 public:
  using PeerId = std::int32_t;

  // Highest PlayerId a user can be given; 0 is the server.
  static constexpr std::uint16_t kMaxPlayerId = 65535;

  explicit PeerManager(platform::logging::Logger logger);
  PeerManager(const PeerManager&) = delete;
  PeerManager& operator=(const PeerManager&) = delete;

  // The user's kept number, checked against the requested mode, or a new one
  // (Automatic: the counter; AtLeast: the lowest free number >= N; Exact: N).
  // False, with an Error line, when none can be given. A mode outside the
  // table throws std::out_of_range for a new user.
  bool TryAssignPlayerId(const platform::io::Guid& userGuid,
                         const multiplayer::RelayConnectionOptions& options,
                         multiplayer::PlayerId& playerId);

  // The user has a PlayerId and that PlayerId has a peer.
  bool IsConnected(const platform::io::Guid& userGuid) const;
  // A new list of the users of all PlayerIds that have a peer.
  std::vector<platform::io::Guid> ConnectedUserGuids() const;
  int ConnectedPeerCount() const { return static_cast<int>(peers_.Forward().Count()); }

  bool TryGetUserGuid(multiplayer::PlayerId playerId, platform::io::Guid& userGuid) const;
  bool TryGetPlayerId(const platform::io::Guid& userGuid, multiplayer::PlayerId& playerId) const;
  bool TryGetPeerId(multiplayer::PlayerId playerId, PeerId& peerId) const;
  bool TryGetPlayerIdOfPeer(PeerId peerId, multiplayer::PlayerId& playerId) const;

  // Pairs the peer with the PlayerId, dropping any pair that held either.
  void RegisterPeer(PeerId peerId, multiplayer::PlayerId playerId);
  void MarkHandshakeCompleted(PeerId peerId);
  bool IsHandshakeCompleted(PeerId peerId) const { return handshakes_.contains(peerId); }

  // Forgets the peer (the user keeps its number). (PlayerId 0, empty GUID)
  // when no player is known for it.
  std::pair<multiplayer::PlayerId, platform::io::Guid> HandlePeerDisconnected(PeerId peerId);

  const BiMap<multiplayer::PlayerId, platform::io::Guid>& UserMap() const { return users_; }
  const BiMap<PeerId, multiplayer::PlayerId>& PeerMap() const { return peers_; }
  // The next automatic number; 0 once every number has been passed.
  std::uint16_t NextAutomaticPlayerId() const { return nextPlayerId_; }

 private:
  bool CheckKeptNumber(const platform::io::Guid& userGuid,
                       const multiplayer::RelayConnectionOptions& options,
                       multiplayer::PlayerId kept) const;
  bool Assign(const platform::io::Guid& userGuid, multiplayer::PlayerId candidate,
              multiplayer::PlayerId& playerId);

  platform::logging::Logger logger_;
  BiMap<multiplayer::PlayerId, platform::io::Guid> users_;
  BiMap<PeerId, multiplayer::PlayerId> peers_;
  std::unordered_map<PeerId, bool> handshakes_;
  std::uint16_t nextPlayerId_ = 1;
};

}  // namespace relay
