#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/transport/NetEndpoint.h"

namespace platform::transport {

// The server side of the game clients' reliable-UDP protocol, speaking the 1.x or the 2.x
// numbering per client, chosen from the first byte of its connect request.
class NetServer : public NetEndpoint {
 public:
  explicit NetServer(TransportOptions options = {});

  // Replaces the callbacks; safe at any time.
  void SetEvents(ServerEvents events);

  // Binds the IPv4 any-address (and the IPv6 one, v6-only, when enabled) on `port`. Port 0
  // picks a free port for both. False, with LastError() set and nothing left open, when a
  // socket cannot be bound.
  bool Start(std::uint16_t port);
  // Sends one Disconnect to every peer, raises no events, closes the sockets and resets the
  // peer ids. Does nothing when not running. Not from inside a transport callback.
  void Stop();

  std::shared_ptr<NetPeer> GetPeerById(std::int32_t id) const;
  // The most recently added peer of the peer list (which also holds disconnected peers until
  // they are forgotten) or of the refused requests kept for their repeats, or null.
  std::shared_ptr<NetPeer> FirstPeer() const;
  std::vector<std::shared_ptr<NetPeer>> ConnectedPeers() const;
  // As peer.Disconnect(data), but raises no event: for a peer its owner never took on.
  void DisconnectWithoutEvent(NetPeer& peer, std::span<const std::uint8_t> data);
  std::size_t ConnectedPeersCount() const;
  // Whether FirstPeer() would return a peer.
  bool HasPeers() const;
};

}  // namespace platform::transport
