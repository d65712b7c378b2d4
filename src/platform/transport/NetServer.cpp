#include "platform/transport/NetServer.h"

#include "platform/transport/NetHost.h"

namespace platform::transport {

NetServer::NetServer(TransportOptions options, Serving serving)
    : host_(std::make_shared<NetHost>(NetHost::Role::Server, std::move(options))),
      serving_(serving) {}

// Stop first so the service thread ends before the host's last reference can drop anywhere.
NetServer::~NetServer() { host_->Stop(true); }

void NetServer::SetEvents(ServerEvents events) { host_->SetServerEvents(std::move(events)); }
bool NetServer::Start(std::uint16_t port) {
  return host_->StartServer(port, serving_ == Serving::OwnThread);
}
void NetServer::Stop() { host_->Stop(true); }
bool NetServer::IsRunning() const { return host_->IsRunning(); }
std::uint16_t NetServer::LocalPort() const { return host_->LocalPort(); }
std::string NetServer::LastError() const { return host_->LastError(); }
void NetServer::Wake() { host_->Wake(); }
std::int64_t NetServer::Service() { return host_->Service(); }
void NetServer::Flush() { host_->Flush(); }
std::int64_t NetServer::NowMs() const { return host_->NowMs(); }
std::array<int, 2> NetServer::SocketFds() const { return host_->SocketFds(); }
std::shared_ptr<NetPeer> NetServer::GetPeerById(std::int32_t id) const {
  return host_->GetPeerById(id);
}
std::shared_ptr<NetPeer> NetServer::FirstPeer() const { return host_->FirstPeer(); }
std::vector<std::shared_ptr<NetPeer>> NetServer::ConnectedPeers() const {
  return host_->ConnectedPeers();
}
void NetServer::DisconnectWithoutEvent(NetPeer& peer, std::span<const std::uint8_t> data) {
  host_->DisconnectWithoutEvent(peer, data);
}
bool NetServer::HasPeers() const { return host_->HasPeers(); }
std::size_t NetServer::ConnectedPeersCount() const { return host_->ConnectedPeersCount(); }
TransportStatistics NetServer::Statistics() const { return host_->Statistics(); }
void NetServer::InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  host_->InjectDatagram(datagram, from);
}
void NetServer::RunUpdate() { host_->RunUpdate(); }

void NetServer::SetDatagramTap(DatagramTap tap) { host_->SetDatagramTap(std::move(tap)); }

}  // namespace platform::transport
