#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/transport/Endpoint.h"
#include "platform/transport/NetPeer.h"
#include "platform/transport/TransportEvents.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/TransportStatistics.h"

namespace platform::transport {

// The server side of the game clients' reliable-UDP protocol, speaking the 1.x or the 2.x
// numbering per client, chosen from the first byte of its connect request.
class NetServer {
 public:
  explicit NetServer(TransportOptions options = {});
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Replaces the callbacks; safe at any time.
  void SetEvents(ServerEvents events);

  // Binds the IPv4 any-address (and the IPv6 one, v6-only, when enabled) on `port` and
  // starts the receive and logic threads. Port 0 picks a free port for both. False, with
  // LastError() set and nothing left open, when a socket cannot be bound.
  bool Start(std::uint16_t port);
  // Sends one Disconnect to every peer, raises no events, closes the sockets, ends the
  // threads and resets the peer ids. Does nothing when not running. It waits for the
  // transport's threads, so it must not be called from inside a transport callback.
  void Stop();
  bool IsRunning() const;
  std::uint16_t LocalPort() const;
  std::string LastError() const;

  // Runs the logic update now instead of at the next 15 ms tick.
  void Wake();

  std::shared_ptr<NetPeer> GetPeerById(std::int32_t id) const;
  // The most recently added peer of the peer list (which also holds rejected and
  // disconnected peers until they are forgotten), or null.
  std::shared_ptr<NetPeer> FirstPeer() const;
  std::vector<std::shared_ptr<NetPeer>> ConnectedPeers() const;
  std::size_t ConnectedPeersCount() const;
  TransportStatistics Statistics() const;

  // Test and fuzz entry points: the receive path and one logic update, run on the caller's
  // thread, with or without sockets. Without sockets, sends are counted and discarded.
  void InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void RunUpdate();
  // Sees every datagram this endpoint sends, under its lock (tests and fuzzing only).
  void SetDatagramTap(DatagramTap tap);

 private:
  std::shared_ptr<NetHost> host_;
};

}  // namespace platform::transport
