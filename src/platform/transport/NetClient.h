#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/transport/Endpoint.h"
#include "platform/transport/NetPeer.h"
#include "platform/transport/Serving.h"
#include "platform/transport/TransportEvents.h"
#include "platform/transport/TransportOptions.h"
#include "platform/transport/TransportStatistics.h"

namespace platform::transport {

// The client side, behaving as the game clients' library does: connect request retries,
// pings, acks, and the dialect of options.clientDialect.
class NetClient {
 public:
  explicit NetClient(TransportOptions options = {}, Serving serving = Serving::OwnThread);
  ~NetClient();
  NetClient(const NetClient&) = delete;
  NetClient& operator=(const NetClient&) = delete;

  void SetEvents(ClientEvents events);

  // Opens a socket of the server's family (on `localPort`, 0 for any) and, with
  // Serving::OwnThread, its service thread, then
  // sends the connect request with `data`. Connecting again from the same object forgets the
  // current connection without a word and proposes the next connection number with a newer
  // connection time, as a restarted client on the same port would. False when the socket
  // cannot be opened.
  bool Connect(const Endpoint& server, std::span<const std::uint8_t> data,
               std::uint16_t localPort = 0);
  bool Send(std::span<const std::uint8_t> data, DeliveryMethod method);
  // Sends Disconnect with `data` and raises onDisconnected(DisconnectPeerCalled) inside the
  // call; the socket stays open until Stop().
  void Disconnect(std::span<const std::uint8_t> data = {});
  // Closes the socket and ends the service thread, sending nothing and raising nothing.
  // Not from inside a transport callback.
  void Stop();
  void Wake();
  // Serving::Caller, on the owner thread: as NetServer's.
  std::int64_t Service();
  void Flush();
  std::int64_t NowMs() const;
  std::array<int, 2> SocketFds() const;

  bool IsConnected() const;
  // The connection to the server, or null before Connect().
  std::shared_ptr<NetPeer> Peer() const;
  std::uint16_t LocalPort() const;
  std::string LastError() const;
  TransportStatistics Statistics() const;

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
