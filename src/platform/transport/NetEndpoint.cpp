/*
 * Passes the calls shared by both endpoint kinds on to one NetHost, which holds the state behind
 * them.
 */
#include "platform/transport/NetEndpoint.h"

#include "platform/transport/NetHost.h"

namespace platform::transport {

NetEndpoint::NetEndpoint(std::shared_ptr<NetHost> host) : host_(std::move(host)) {}

// Stopped here and not left to the host's destructor: another shared_ptr may keep the host alive
// past this endpoint, and that destructor calls Stop(true) whatever the role, which would tell a
// client's server goodbye.
NetEndpoint::~NetEndpoint() { host_->Stop(host_->GetRole() == NetHost::Role::Server); }

bool NetEndpoint::IsRunning() const { return host_->IsRunning(); }
std::uint16_t NetEndpoint::LocalPort() const { return host_->LocalPort(); }
std::string NetEndpoint::LastError() const { return host_->LastError(); }
std::int64_t NetEndpoint::Service() { return host_->Service(); }
void NetEndpoint::Flush() { host_->Flush(); }
std::int64_t NetEndpoint::NowMs() const { return host_->NowMs(); }
std::array<int, 2> NetEndpoint::SocketFds() const { return host_->SocketFds(); }
TransportStatistics NetEndpoint::Statistics() const { return host_->Statistics(); }
void NetEndpoint::InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  host_->InjectDatagram(datagram, from);
}
void NetEndpoint::RunUpdate() { host_->RunUpdate(); }
void NetEndpoint::SetDatagramTap(DatagramTap tap) { host_->SetDatagramTap(std::move(tap)); }

}  // namespace platform::transport
