#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ClientView.h"
#include "LightClients.h"
#include "LoadClient.h"
#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "platform/io/ByteWriter.h"

// The players of the replication load by index, carried either by one transport client each
// or by the light clients (all on one thread).
namespace bench {

class Players {
 public:
  virtual ~Players() = default;
  virtual std::size_t Count() const = 0;
  virtual void Connect(std::size_t i, const multiplayer::ConnectionTicket& ticket) = 0;
  virtual void SendReliable(std::size_t i, const platform::io::ByteWriter& message) = 0;
  virtual void SendUnreliable(std::size_t i, const platform::io::ByteWriter& message) = 0;
  virtual const ClientView& View(std::size_t i) const = 0;
  // Every byte of every datagram player i received, transport headers and acks included.
  virtual std::uint64_t WireBytesReceived(std::size_t i) const = 0;

  void JoinArea(std::size_t i, multiplayer::AreaId area);
};

std::unique_ptr<Players> MakeTransportPlayers(std::uint16_t port, std::size_t count);
// Null when the sockets cannot be opened.
std::unique_ptr<Players> MakeLightPlayers(std::uint16_t port, std::size_t count);

}  // namespace bench
