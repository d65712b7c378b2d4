/*
 * Forwards a client's calls to a NetHost built in the Client role, which owns the socket and the
 * connection. The current peer is looked up again on each call instead of being stored, so a new
 * connect request replaces it without any bookkeeping here.
 */
#include "platform/transport/NetClient.h"

#include "platform/transport/NetHost.h"

namespace platform::transport {

NetClient::NetClient(TransportOptions options)
    : NetEndpoint(std::make_shared<NetHost>(NetHost::Role::Client, std::move(options))) {}

void NetClient::SetEvents(ClientEvents events) { Host().SetClientEvents(std::move(events)); }

bool NetClient::Connect(const Endpoint& server, std::span<const std::uint8_t> data,
                        std::uint16_t localPort) {
  // No request goes out unless the socket is open. True means the attempt has begun, not that the
  // server accepted it; IsConnected() tells that later.
  return Open(server.family, localPort) && Request(server, data);
}

bool NetClient::Open(Endpoint::Family family, std::uint16_t localPort) {
  return Host().StartClient(family, localPort);
}

bool NetClient::Request(const Endpoint& server, std::span<const std::uint8_t> data) {
  return Host().Connect(server, data) != nullptr;
}

bool NetClient::Send(std::span<const std::uint8_t> data, DeliveryMethod method) {
  auto peer = Host().FirstPeer();
  return peer && peer->Send(data, method);
}

void NetClient::Disconnect(std::span<const std::uint8_t> data) {
  if (auto peer = Host().FirstPeer()) peer->Disconnect(data);
}

void NetClient::Stop() { Host().Stop(false); }

bool NetClient::IsConnected() const {
  auto peer = Host().FirstPeer();
  return peer && peer->IsConnected();
}

std::shared_ptr<NetPeer> NetClient::Peer() const { return Host().FirstPeer(); }

}  // namespace platform::transport
