#include "platform/transport/NetClient.h"

#include "platform/transport/NetHost.h"

namespace platform::transport {

NetClient::NetClient(TransportOptions options, Serving serving)
    : host_(std::make_shared<NetHost>(NetHost::Role::Client, std::move(options))),
      serving_(serving) {}

NetClient::~NetClient() { host_->Stop(false); }

void NetClient::SetEvents(ClientEvents events) { host_->SetClientEvents(std::move(events)); }

bool NetClient::Connect(const Endpoint& server, std::span<const std::uint8_t> data,
                        std::uint16_t localPort) {
  if (!host_->StartClient(server.family, localPort, serving_ == Serving::OwnThread)) return false;
  return host_->Connect(server, data) != nullptr;
}

bool NetClient::Send(std::span<const std::uint8_t> data, DeliveryMethod method) {
  auto peer = host_->FirstPeer();
  return peer && peer->Send(data, method);
}

void NetClient::Disconnect(std::span<const std::uint8_t> data) {
  if (auto peer = host_->FirstPeer()) peer->Disconnect(data);
}

void NetClient::Stop() { host_->Stop(false); }
void NetClient::Wake() { host_->Wake(); }
std::int64_t NetClient::Service() { return host_->Service(); }
void NetClient::Flush() { host_->Flush(); }
std::int64_t NetClient::NowMs() const { return host_->NowMs(); }
std::array<int, 2> NetClient::SocketFds() const { return host_->SocketFds(); }
bool NetClient::IsConnected() const {
  auto peer = host_->FirstPeer();
  return peer && peer->IsConnected();
}
std::shared_ptr<NetPeer> NetClient::Peer() const { return host_->FirstPeer(); }
std::uint16_t NetClient::LocalPort() const { return host_->LocalPort(); }
std::string NetClient::LastError() const { return host_->LastError(); }
TransportStatistics NetClient::Statistics() const { return host_->Statistics(); }
void NetClient::InjectDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from) {
  host_->InjectDatagram(datagram, from);
}
void NetClient::RunUpdate() { host_->RunUpdate(); }

void NetClient::SetDatagramTap(DatagramTap tap) { host_->SetDatagramTap(std::move(tap)); }

}  // namespace platform::transport
