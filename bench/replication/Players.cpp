/*
 * Gives the load one indexed interface over two ways of carrying players. TransportPlayers holds a
 * full LoadClient per player, while LightPlayers shares one LightClients object and keeps a
 * separate ClientView for each index. Both send the same connect payload and expose what was
 * received through View, so the caller's order is the same: Connect, wait for the handshake, then
 * JoinArea.
 */
#include "Players.h"

#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"

namespace bench {

namespace {

using platform::transport::DeliveryMethod;

// The clients are held by pointer because their callbacks capture `this`: their addresses must not
// change as the vector grows.
class TransportPlayers final : public Players {
 public:
  TransportPlayers(std::uint16_t port, std::size_t count) : port_(port) {
    for (std::size_t i = 0; i < count; ++i) clients_.push_back(std::make_unique<LoadClient>());
  }
  std::size_t Count() const override { return clients_.size(); }
  void Connect(std::size_t i, const multiplayer::ConnectionTicket& ticket) override {
    // Success shows later, in View(i).HasHandshake().
    clients_[i]->Connect(port_, ticket);
  }
  void SendReliable(std::size_t i, const platform::io::ByteWriter& message) override {
    clients_[i]->Send(message, DeliveryMethod::ReliableOrdered);
  }
  void SendUnreliable(std::size_t i, const platform::io::ByteWriter& message) override {
    clients_[i]->Send(message, DeliveryMethod::Unreliable);
  }
  const ClientView& View(std::size_t i) const override { return *clients_[i]; }
  std::uint64_t WireBytesReceived(std::size_t i) const override {
    return clients_[i]->WireBytesReceived();
  }

 private:
  std::uint16_t port_;
  std::vector<std::unique_ptr<LoadClient>> clients_;
};

// Only OnMessage is wired to the views here, so their DisconnectReason stays -1 whatever happens
// to the connection.
class LightPlayers final : public Players {
 public:
  // The views are created at full size and never resized, so the callback can index them while
  // messages arrive.
  LightPlayers(std::uint16_t port, std::size_t count)
      : views_(count),
        clients_(port, count, [this](std::size_t i, std::span<const std::uint8_t> m) {
          views_[i].OnMessage(m);
        }) {}
  bool Start() { return clients_.Start(); }
  std::size_t Count() const override { return views_.size(); }
  void Connect(std::size_t i, const multiplayer::ConnectionTicket& ticket) override {
    platform::io::ByteWriter data;
    multiplayer::RelayConnectionOptions options;
    options.ticket = ticket;
    options.Write(data);
    clients_.Connect(i, data.Data());
  }
  void SendReliable(std::size_t i, const platform::io::ByteWriter& message) override {
    clients_.SendReliable(i, message.Data());
  }
  void SendUnreliable(std::size_t i, const platform::io::ByteWriter& message) override {
    clients_.SendUnreliable(i, message.Data());
  }
  const ClientView& View(std::size_t i) const override { return views_[i]; }
  std::uint64_t WireBytesReceived(std::size_t i) const override {
    return clients_.BytesReceived(i);
  }

 private:
  // Destruction runs in reverse order, so clients_ is gone before the views its callback uses.
  std::vector<ClientView> views_;  // declared first: the clients' loop writes into it
  LightClients clients_;
};

}  // namespace

// Needs the handshake first: until then the view's id is -1, which Id() turns into 65535.
void Players::JoinArea(std::size_t i, multiplayer::AreaId area) {
  platform::io::ByteWriter join;
  multiplayer::RequestAreaMessage{View(i).Id(), true, area}.Write(join);
  SendReliable(i, join);
}

std::unique_ptr<Players> MakeTransportPlayers(std::uint16_t port, std::size_t count) {
  return std::make_unique<TransportPlayers>(port, count);
}

std::unique_ptr<Players> MakeLightPlayers(std::uint16_t port, std::size_t count) {
  // Kept as the concrete type until started, since Start is not part of Players.
  auto players = std::make_unique<LightPlayers>(port, count);
  if (!players->Start()) return nullptr;
  return players;
}

}  // namespace bench
