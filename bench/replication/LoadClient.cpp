/*
 * Runs one relay client over the threaded transport. Callbacks set in the constructor pass each
 * received message to the inherited ClientView and then to the optional StateView. JoinArea must
 * wait for the handshake that follows Connect, because its request carries the player id learned
 * there.
 */
#include "LoadClient.h"

#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/transport/wire/Endpoint.h"

namespace bench {

// `state` is kept as a plain pointer in the callback, so it must outlive the client.
LoadClient::LoadClient(StateView* state) {
  platform::transport::ClientEvents events;
  events.onMessageReceived = [this, state](std::span<const std::uint8_t> m, std::uint8_t,
                                           platform::transport::DeliveryMethod) {
    OnMessage(m);
    if (state != nullptr) state->OnMessage(m);
  };
  events.onDisconnected = [this](platform::transport::DisconnectReason,
                                 std::span<const std::uint8_t> data) { OnDisconnected(data); };
  client_.SetEvents(std::move(events));
}

// Stopped here, while the base view that the callbacks write into still exists.
LoadClient::~LoadClient() { client_.Stop(); }

bool LoadClient::Connect(std::uint16_t port, const multiplayer::ConnectionTicket& ticket) {
  platform::io::ByteWriter data;
  multiplayer::RelayConnectionOptions options;
  options.ticket = ticket;
  // The ticket travels as the payload of the connect request.
  options.Write(data);
  return client_.Connect(platform::transport::Endpoint::Loopback4(port), data.Data());
}

void LoadClient::JoinArea(multiplayer::AreaId area) {
  platform::io::ByteWriter join;
  multiplayer::RequestAreaMessage{Id(), true, area}.Write(join);
  Send(join, platform::transport::DeliveryMethod::ReliableOrdered);
}

void LoadClient::Send(const platform::io::ByteWriter& message,
                      platform::transport::DeliveryMethod method) {
  client_.Send(message.Data(), method);
  client_.Wake();
}

}  // namespace bench
