#include "BaselineServer.h"

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "platform/io/Guid.h"
#include "platform/transport/ConnectionRequest.h"

namespace bench {

namespace {
constexpr std::uint8_t kLastCustomCode = 149;
constexpr std::uint8_t kAreaRequest = 254;
constexpr std::uint8_t kAreaMessage = 253;

platform::transport::TransportOptions Options() {
  platform::transport::TransportOptions options;
  options.reuseAddress = true;
  options.disconnectOnUnreachable = true;
  return options;
}
}  // namespace

BaselineServer::BaselineServer() : transport_(Options()) {
  platform::transport::ServerEvents events;
  events.onConnectionRequest =
      [](const std::shared_ptr<platform::transport::ConnectionRequest>& r) { r->Accept(); };
  events.onPeerConnected = [this](const std::shared_ptr<platform::transport::NetPeer>& peer) {
    OnConnected(peer);
  };
  events.onMessageReceived = [this](const std::shared_ptr<platform::transport::NetPeer>& peer,
                                    std::span<const std::uint8_t> message, std::uint8_t,
                                    platform::transport::DeliveryMethod method) {
    OnMessage(peer, message, method);
  };
  transport_.SetEvents(std::move(events));
}

BaselineServer::~BaselineServer() { Stop(); }

bool BaselineServer::Start() { return transport_.Start(0); }
void BaselineServer::Stop() { transport_.Stop(); }

void BaselineServer::OnConnected(const std::shared_ptr<platform::transport::NetPeer>& peer) {
  std::uint16_t player = 0;
  {
    std::lock_guard lock(mutex_);
    player = nextPlayer_++;
    players_[peer->Id()] = player;
  }
  platform::io::ByteWriter handshake;
  multiplayer::WriteHandshake(handshake,
                              multiplayer::ConnectionTicket(platform::io::Guid::NewGuid()),
                              multiplayer::PlayerId(player), 1, {});
  peer->Send(handshake.Data(), platform::transport::DeliveryMethod::ReliableOrdered);
  transport_.Wake();
}

void BaselineServer::OnMessage(const std::shared_ptr<platform::transport::NetPeer>& peer,
                               std::span<const std::uint8_t> message,
                               platform::transport::DeliveryMethod method) {
  if (message.empty()) return;
  std::lock_guard lock(mutex_);
  if (message[0] == kAreaRequest) {
    platform::io::ByteReader reader(message.subspan(1));
    const auto request = multiplayer::RequestAreaMessage::Read(reader);
    if (!request.join) return;
    areaOf_[peer->Id()] = request.areaId.Value();
    areas_[request.areaId.Value()].push_back(peer);
    const std::uint8_t answer[] = {kAreaMessage};
    peer->Send(answer, platform::transport::DeliveryMethod::ReliableOrdered);
    transport_.Wake();
    return;
  }
  if (message[0] > kLastCustomCode) return;
  const auto area = areaOf_.find(peer->Id());
  if (area == areaOf_.end()) return;
  for (const auto& member : areas_[area->second]) {
    if (member != peer) member->Send(message, method);
  }
  transport_.Wake();
}

}  // namespace bench
