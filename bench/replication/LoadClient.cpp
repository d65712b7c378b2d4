#include "LoadClient.h"

#include "multiplayer/MetadataComponent.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/io/ByteReader.h"
#include "platform/transport/Endpoint.h"

namespace bench {

namespace {
constexpr std::uint8_t kHandshake = 255;
constexpr std::uint8_t kSnapshot = 249;
constexpr std::uint8_t kDelta = 250;
// An area snapshot's first record is the area's scope entity, whose archetype is 0.
constexpr std::uint8_t kAreaArchetype = 0;
}  // namespace

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LoadClient::LoadClient() {
  platform::transport::ClientEvents events;
  events.onMessageReceived = [this](std::span<const std::uint8_t> m, std::uint8_t,
                                    platform::transport::DeliveryMethod) { OnMessage(m); };
  client_.SetEvents(std::move(events));
}

LoadClient::~LoadClient() { client_.Stop(); }

bool LoadClient::Connect(std::uint16_t port, const multiplayer::ConnectionTicket& ticket) {
  platform::io::ByteWriter data;
  multiplayer::RelayConnectionOptions options;
  options.ticket = ticket;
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

bool LoadClient::AreaScope(multiplayer::NetworkId& scope) const {
  if (!hasAreaScope_.load()) return false;
  scope = multiplayer::NetworkId(multiplayer::PlayerId(areaScopeCreator_.load()),
                                 areaScopeSequence_.load());
  return true;
}

void LoadClient::OnMessage(std::span<const std::uint8_t> m) {
  if (m.empty()) return;
  try {
    platform::io::ByteReader reader(m.subspan(1));
    if (m[0] == kDelta) {
      deltaMessages_.fetch_add(1, std::memory_order_relaxed);
      deltaBytes_.fetch_add(m.size(), std::memory_order_relaxed);
    } else if (m[0] == kHandshake) {
      const auto handshake = multiplayer::HandshakeMessage::Read(reader);
      nextSequence_ = handshake.nextEntitySequence;
      playerId_ = handshake.playerId.Value();
    } else if (m[0] == kSnapshot) {
      const auto scope = multiplayer::NetworkId::Read(reader);
      if (reader.ReadI32() < 1) return;
      const auto first = multiplayer::MetadataComponent::Read(reader);
      if (first.Archetype().Value() != kAreaArchetype || !(first.Id() == scope)) return;
      areaScopeCreator_ = scope.Creator().Value();
      areaScopeSequence_ = scope.Sequence();
      areaSnapshotBytes_ = m.size();
      areaSnapshotAtNs_ = SteadyNs();
      hasAreaScope_ = true;
    }
  } catch (const platform::io::ReadError&) {
    // A message this client does not understand only counts as traffic.
  }
}

}  // namespace bench
