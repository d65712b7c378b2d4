#include "platform/transport/NetClient.h"

namespace platform::transport {

NetClient::NetClient(TransportOptions options) { options.Validate(); }
NetClient::~NetClient() = default;
void NetClient::SetEvents(ClientEvents) {}
bool NetClient::Connect(const Endpoint&, std::span<const std::uint8_t>, std::uint16_t) {
  return false;
}
bool NetClient::Send(std::span<const std::uint8_t>, DeliveryMethod) { return false; }
void NetClient::Disconnect(std::span<const std::uint8_t>) {}
void NetClient::Stop() {}
void NetClient::Wake() {}
bool NetClient::IsConnected() const { return false; }
std::shared_ptr<NetPeer> NetClient::Peer() const { return nullptr; }
std::uint16_t NetClient::LocalPort() const { return 0; }
std::string NetClient::LastError() const { return "not implemented"; }
TransportStatistics NetClient::Statistics() const { return {}; }
void NetClient::InjectDatagram(std::span<const std::uint8_t>, const Endpoint&) {}
void NetClient::RunUpdate() {}

}  // namespace platform::transport
