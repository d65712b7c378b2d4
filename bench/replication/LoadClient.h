#pragma once

#include <cstdint>

#include "ClientView.h"
#include "StateView.h"
#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/DeliveryMethod.h"

// A game client over the real transport for the replication load: it keeps only counters
// (no copies of what it receives) and the few facts the load needs.
namespace bench {

class LoadClient : public ClientView {
 public:
  // With `state`, what it receives also updates that view of the world.
  explicit LoadClient(StateView* state = nullptr);
  ~LoadClient();
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  // Sends the connect request; the handshake arrives later (HasHandshake).
  bool Connect(std::uint16_t port, const multiplayer::ConnectionTicket& ticket);
  void JoinArea(multiplayer::AreaId area);
  void Send(const platform::io::ByteWriter& message, platform::transport::DeliveryMethod method);

  // Every byte of every datagram received, transport headers and acks included.
  std::uint64_t WireBytesReceived() const { return client_.Statistics().bytesReceived; }

 private:
  platform::transport::Threaded<platform::transport::NetClient> client_;
};

}  // namespace bench
