#include "platform/transport/NetServer.h"

#include "platform/transport/NetHost.h"

namespace platform::transport {

NetServer::NetServer(TransportOptions options)
    : host_(std::make_shared<NetHost>(NetHost::Role::Server, std::move(options))) {}

// Stop first so the threads end before the host's last reference can drop anywhere.
NetServer::~NetServer() { host_->Stop(true); }

void NetServer::SetEvents(ServerEvents events) { host_->SetServerEvents(std::move(events)); }
bool NetServer::Start(std::uint16_t port) { return host_->StartServer(port); }
void NetServer::Stop() { host_->Stop(true); }
bool NetServer::IsRunning() const { return host_->IsRunning(); }
std::uint16_t NetServer::LocalPort() const { return host_->LocalPort(); }
std::string NetServer::LastError() const { return host_->LastError(); }
void NetServer::Wake() { host_->Wake(); }
std::shared_ptr<NetPeer> NetServer::GetPeerById(std::int32_t id) const {
  return host_->GetPeerById(id);
}
std::shared_ptr<NetPeer> NetServer::FirstPeer() const { return host_->FirstPeer(); }
std::vector<std::shared_ptr<NetPeer>> NetServer::ConnectedPeers() const {
  return host_->ConnectedPeers();
}
std::size_t NetServer::ConnectedPeersCount() const { return host_->ConnectedPeersCount(); }
TransportStatistics NetServer::Statistics() const { return host_->Statistics(); }
void NetServer::InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  host_->InjectDatagram(datagram, from);
}
void NetServer::RunUpdate() { host_->RunUpdate(); }

void NetServer::SetDatagramTap(DatagramTap tap) { host_->SetDatagramTap(std::move(tap)); }

}  // namespace platform::transport
