#include "platform/transport/NetServer.h"

namespace platform::transport {

NetServer::NetServer(TransportOptions options) { options.Validate(); }
NetServer::~NetServer() = default;
void NetServer::SetEvents(ServerEvents) {}
bool NetServer::Start(std::uint16_t) { return false; }
void NetServer::Stop() {}
bool NetServer::IsRunning() const { return false; }
std::uint16_t NetServer::LocalPort() const { return 0; }
std::string NetServer::LastError() const { return "not implemented"; }
void NetServer::Wake() {}
std::shared_ptr<NetPeer> NetServer::GetPeerById(std::int32_t) const { return nullptr; }
std::shared_ptr<NetPeer> NetServer::FirstPeer() const { return nullptr; }
std::vector<std::shared_ptr<NetPeer>> NetServer::ConnectedPeers() const { return {}; }
std::size_t NetServer::ConnectedPeersCount() const { return 0; }
TransportStatistics NetServer::Statistics() const { return {}; }
void NetServer::InjectDatagram(std::span<const std::uint8_t>, const Endpoint&) {}
void NetServer::RunUpdate() {}

void TransportOptions::Validate() const {}

}  // namespace platform::transport
