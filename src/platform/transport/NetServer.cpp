/*
 * Puts a server's interface over a NetHost created in the server role: each method here passes its
 * arguments on to that host and returns its answer, if it has one.
 */
#include "platform/transport/NetServer.h"

#include "platform/transport/NetHost.h"

namespace platform::transport {

// The host is made as a shared_ptr because a NetPeer refers back to its host through a weak_ptr,
// which needs shared ownership.
NetServer::NetServer(TransportOptions options)
    : NetEndpoint(std::make_shared<NetHost>(NetHost::Role::Server, std::move(options))) {}

void NetServer::SetEvents(ServerEvents events) { Host().SetServerEvents(std::move(events)); }
bool NetServer::Start(std::uint16_t port) { return Host().StartServer(port); }
void NetServer::Stop() { Host().Stop(true); }
std::shared_ptr<NetPeer> NetServer::GetPeerById(std::int32_t id) const {
  return Host().GetPeerById(id);
}
std::shared_ptr<NetPeer> NetServer::FirstPeer() const { return Host().FirstPeer(); }
std::vector<std::shared_ptr<NetPeer>> NetServer::ConnectedPeers() const {
  return Host().ConnectedPeers();
}
void NetServer::DisconnectWithoutEvent(NetPeer& peer, std::span<const std::uint8_t> data) {
  Host().DisconnectWithoutEvent(peer, data);
}
bool NetServer::HasPeers() const { return Host().HasPeers(); }
std::size_t NetServer::ConnectedPeersCount() const { return Host().ConnectedPeersCount(); }

}  // namespace platform::transport
