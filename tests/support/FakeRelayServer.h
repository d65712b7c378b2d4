/*
 * Stands in for the relay in tests: sending and kicking do nothing, and a test drives the
 * listeners by calling Connect and Disconnect. Both adjust the count in the shared context and
 * then raise the event with that context, so a handler can read the count while it runs.
 */
#pragma once

#include <atomic>

#include "relay/server/ConnectedPlayerTable.h"
#include "relay/server/IRelayServer.h"

namespace relay::testing {

class FakeContext final : public IRelayServerNetworkThreadContext {
 public:
  std::size_t ConnectedPlayerCount() const override { return connected.load(); }
  std::atomic<std::size_t> connected{0};
};

// The relay's events without a relay behind them; tests raise them by hand.
class FakeRelayServer final : public IRelayServer {
 public:
  void KickPlayer(const platform::io::Guid&, std::uint8_t) override {}
  void SendToAll(const std::vector<multiplayer::PlayerId>&, const platform::io::ByteWriter&,
                 platform::transport::DeliveryMethod) override {}
  void SendToAllExcept(const std::vector<multiplayer::PlayerId>&, multiplayer::PlayerId,
                       const platform::io::ByteWriter&,
                       platform::transport::DeliveryMethod) override {}
  std::optional<std::int32_t> GetMaxPacketSize(platform::transport::DeliveryMethod) const override {
    return std::nullopt;
  }
  // Nobody here reads who is connected from the relay's table.
  const ConnectedPlayerTable& ConnectedPlayers() const override { return players_; }

  // The count goes up before the event, so the first player's handler already sees 1. The Guid is
  // new on each call and does not match the one Disconnect raises.
  void Connect(std::uint16_t player) {
    context.connected.fetch_add(1);
    OnPlayerConnected.Raise(context, multiplayer::PlayerId(player), platform::io::Guid::NewGuid());
  }
  // Call only after a matching Connect: the count is unsigned and would wrap below 0.
  void Disconnect(std::uint16_t player) {
    context.connected.fetch_sub(1);
    OnPlayerDisconnected.Raise(context, multiplayer::PlayerId(player),
                               platform::io::Guid::NewGuid(),
                               platform::transport::DisconnectReason::RemoteConnectionClose);
  }

  FakeContext context;

 private:
  ConnectedPlayerTable players_{0};
};

}  // namespace relay::testing
