#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "multiplayer/Ids.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "platform/io/Guid.h"
#include "platform/logging/Logger.h"
#include "relay/server/BiMap.h"
#include "relay/server/ConnectedPlayerTable.h"

namespace relay {

// Who is known and who is connected: users to PlayerIds (kept for the life of
// the process, so a user keeps its number across reconnects), the table of
// connected players (peer, user, PlayerId, area, handshake mark; the relay's
// routing and areas read and change the same records) and the assignment of
// PlayerIds at admission. No lock of its own: part of the network context the
// relay thread owns; other threads read it through the network scheduler, and
// who is connected from Players().View().
class PeerManager {
 public:
  using PeerId = std::int32_t;

  // Highest PlayerId a user can be given; 0 is the server.
  static constexpr std::uint16_t kMaxPlayerId = 65535;
  // Most players connected at once: the relay's transport holds no more peers than this.
  static constexpr std::size_t kMaxConnectedPlayers = 4096;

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
  int ConnectedPeerCount() const { return static_cast<int>(players_.Count()); }

  bool TryGetUserGuid(multiplayer::PlayerId playerId, platform::io::Guid& userGuid) const;
  bool TryGetPlayerId(const platform::io::Guid& userGuid, multiplayer::PlayerId& playerId) const;
  bool TryGetPeerId(multiplayer::PlayerId playerId, PeerId& peerId) const;
  bool TryGetPlayerIdOfPeer(PeerId peerId, multiplayer::PlayerId& playerId) const;

  // Lists the peer as the PlayerId's connected player (with the user that holds
  // the number), dropping any record that held either. False, with no change
  // but the drops, when kMaxConnectedPlayers players are connected.
  bool RegisterPeer(PeerId peerId, multiplayer::PlayerId playerId,
                    std::shared_ptr<platform::transport::NetPeer> peer = nullptr);
  void MarkHandshakeCompleted(PeerId peerId) { (void)players_.MarkHandshakeCompleted(peerId); }
  bool IsHandshakeCompleted(PeerId peerId) const;

  // Forgets the peer (the user keeps its number). (PlayerId 0, empty GUID)
  // when no player is known for it.
  std::pair<multiplayer::PlayerId, platform::io::Guid> HandlePeerDisconnected(PeerId peerId);
  // The lines and the result of HandlePeerDisconnected, the peer's record left
  // in place for a caller that still has work with it.
  std::pair<multiplayer::PlayerId, platform::io::Guid> ReportPeerDisconnected(PeerId peerId) const;

  const BiMap<multiplayer::PlayerId, platform::io::Guid>& UserMap() const { return users_; }
  ConnectedPlayerTable& Players() { return players_; }
  const ConnectedPlayerTable& Players() const { return players_; }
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
  ConnectedPlayerTable players_{kMaxConnectedPlayers};
  std::uint16_t nextPlayerId_ = 1;
};

}  // namespace relay
