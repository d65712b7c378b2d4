#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/transport/NetPeer.h"
#include "platform/transport/TransportEvents.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/TransportStatistics.h"
#include "platform/transport/wire/Endpoint.h"

namespace platform::transport {

// What NetServer and NetClient share: the host behind them and its service by its owner.
// The thread that starts an endpoint owns it and calls Service() and Flush(); every member
// is for that thread only (Threaded<> gives an endpoint a service thread of its own instead).
class NetEndpoint {
 public:
  NetEndpoint(const NetEndpoint&) = delete;
  NetEndpoint& operator=(const NetEndpoint&) = delete;

  bool IsRunning() const;
  std::uint16_t LocalPort() const;
  std::string LastError() const;

  // One pass: receive what is waiting (batched), raise its events, run the due timers
  // (resends, pings, timeouts, the 15 ms update), serve the peers with queued sends and hand
  // the datagrams to the sockets (batched). Returns when the next timer is due, on NowMs()'s
  // clock.
  std::int64_t Service();
  // Serves the peers with queued sends and hands every built datagram to the sockets.
  void Flush();
  std::int64_t NowMs() const;
  // The sockets to wait on for input; -1 for one that is not open.
  std::array<int, 2> SocketFds() const;
  TransportStatistics Statistics() const;

  // Test and fuzz entry points: the receive path and one logic update, run on the caller's
  // thread, with or without sockets. Without sockets, sends are counted and discarded.
  void InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void RunUpdate();
  // Sees every datagram this endpoint sends, on the thread that builds it (tests and
  // fuzzing only).
  void SetDatagramTap(DatagramTap tap);

 protected:
  explicit NetEndpoint(std::shared_ptr<NetHost> host);
  // Stops the host (a server sends its peers a Disconnect, a client sends nothing).
  ~NetEndpoint();
  NetHost& Host() const { return *host_; }

 private:
  const std::shared_ptr<NetHost> host_;
};

}  // namespace platform::transport
