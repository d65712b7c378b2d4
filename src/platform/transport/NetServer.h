#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/transport/Endpoint.h"
#include "platform/transport/NetPeer.h"
#include "platform/transport/Serving.h"
#include "platform/transport/TransportEvents.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/TransportStatistics.h"

namespace platform::transport {

// The server side of the game clients' reliable-UDP protocol, speaking the 1.x or the 2.x
// numbering per client, chosen from the first byte of its connect request.
class NetServer {
 public:
  explicit NetServer(TransportOptions options = {}, Serving serving = Serving::OwnThread);
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Replaces the callbacks; safe at any time.
  void SetEvents(ServerEvents events);

  // Binds the IPv4 any-address (and the IPv6 one, v6-only, when enabled) on `port` and,
  // with Serving::OwnThread, starts the service thread. Port 0 picks a free port for both.
  // False, with LastError() set and nothing left open, when a socket cannot be bound.
  bool Start(std::uint16_t port);
  // Sends one Disconnect to every peer, raises no events, closes the sockets, ends the
  // service thread and resets the peer ids. Does nothing when not running. Not from inside
  // a transport callback.
  void Stop();
  bool IsRunning() const;
  // Any thread.
  std::uint16_t LocalPort() const;
  std::string LastError() const;

  // OwnThread: serves the queued sends now instead of at the next 15 ms update. Caller:
  // nothing (Flush() does it).
  void Wake();

  // Serving::Caller, on the owner thread. One pass: receive what is waiting (batched),
  // raise its events, run the due timers (resends, pings, timeouts, the 15 ms update),
  // serve the peers with queued sends and hand the datagrams to the sockets (batched).
  // Returns when the next timer is due, on NowMs()'s clock.
  std::int64_t Service();
  // Serves the peers with queued sends and hands every built datagram to the sockets.
  void Flush();
  std::int64_t NowMs() const;
  // The sockets to wait on for input; -1 for one that is not open.
  std::array<int, 2> SocketFds() const;

  std::shared_ptr<NetPeer> GetPeerById(std::int32_t id) const;
  // The most recently added peer of the peer list (which also holds disconnected peers until
  // they are forgotten) or of the refused requests kept for their repeats, or null.
  std::shared_ptr<NetPeer> FirstPeer() const;
  std::vector<std::shared_ptr<NetPeer>> ConnectedPeers() const;
  // As peer.Disconnect(data), but raises no event: for a peer its owner never took on.
  void DisconnectWithoutEvent(NetPeer& peer, std::span<const std::uint8_t> data);
  std::size_t ConnectedPeersCount() const;
  // Any thread: whether FirstPeer() would return a peer.
  bool HasPeers() const;
  TransportStatistics Statistics() const;

  // Test and fuzz entry points: the receive path and one logic update, run on the caller's
  // thread, with or without sockets. Without sockets, sends are counted and discarded.
  void InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void RunUpdate();
  // Sees every datagram this endpoint sends, on the thread that builds it (tests and
  // fuzzing only).
  void SetDatagramTap(DatagramTap tap);

 private:
  std::shared_ptr<NetHost> host_;
  const Serving serving_;
};

}  // namespace platform::transport
