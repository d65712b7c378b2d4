#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/transport/NetEndpoint.h"

namespace platform::transport {

// The client side, behaving as the game clients' library does: connect request retries,
// pings, acks, and the dialect of options.clientDialect.
class NetClient : public NetEndpoint {
 public:
  explicit NetClient(TransportOptions options = {});

  void SetEvents(ClientEvents events);

  // Opens a socket of the server's family (on `localPort`, 0 for any), then sends the
  // connect request with `data`. Connecting again from the same object forgets the current
  // connection without a word and proposes the next connection number with a newer
  // connection time, as a restarted client on the same port would. False when the socket
  // cannot be opened.
  bool Connect(const Endpoint& server, std::span<const std::uint8_t> data,
               std::uint16_t localPort = 0);
  bool Send(std::span<const std::uint8_t> data, DeliveryMethod method);
  // Sends Disconnect with `data` and raises onDisconnected(DisconnectPeerCalled) inside the
  // call; the socket stays open until Stop().
  void Disconnect(std::span<const std::uint8_t> data = {});
  // Closes the socket, sending nothing and raising nothing. Not from inside a transport
  // callback.
  void Stop();

  bool IsConnected() const;
  // The connection to the server, or null before Connect().
  std::shared_ptr<NetPeer> Peer() const;

 protected:
  // Connect()'s two steps: the socket, then the request.
  bool Open(Endpoint::Family family, std::uint16_t localPort);
  bool Request(const Endpoint& server, std::span<const std::uint8_t> data);
};

}  // namespace platform::transport
