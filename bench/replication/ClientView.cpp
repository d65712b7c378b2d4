#include "ClientView.h"

#include <chrono>

#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/MetadataComponent.h"
#include "platform/io/ByteReader.h"
#include "support/wire/ReplicationWire.h"

namespace bench {

namespace {
using multiplayer::RelayMessageCode;
// An area snapshot's first record is the area's scope entity, whose archetype is 0.
constexpr std::uint8_t kAreaArchetype = 0;
}  // namespace

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ClientView::AreaScope(multiplayer::NetworkId& scope) const {
  if (!hasAreaScope_.load()) return false;
  scope = multiplayer::NetworkId(multiplayer::PlayerId(areaScopeCreator_.load()),
                                 areaScopeSequence_.load());
  return true;
}

void ClientView::OnDisconnected(std::span<const std::uint8_t> data) {
  disconnectedAtNs_ = SteadyNs();
  disconnectReason_ = data.empty() ? 256 : data[0];
}

void ClientView::OnMessage(std::span<const std::uint8_t> m) {
  const auto code = relay_test::CodeOf(m);
  if (!code) return;
  try {
    platform::io::ByteReader reader(m.subspan(1));
    if (code == RelayMessageCode::EcsDelta) {
      deltaMessages_.fetch_add(1, std::memory_order_relaxed);
      deltaBytes_.fetch_add(m.size(), std::memory_order_relaxed);
    } else if (code == RelayMessageCode::HandshakeConnected) {
      // The fixed head only: ticket, PlayerId, next entity sequence.
      (void)multiplayer::ConnectionTicket::Read(reader);
      const auto player = multiplayer::PlayerId::Read(reader);
      nextSequence_ = reader.ReadI32();
      playerId_ = player.Value();
    } else if (code == RelayMessageCode::EcsSnapshot) {
      const auto [scope, count] = relay_test::ReadEntityMessageHead(reader);
      if (count < 1) return;
      if (scope == multiplayer::NetworkId{}) {
        globalSnapshotEntities_.fetch_add(static_cast<std::size_t>(count));
        globalSnapshotAtNs_ = SteadyNs();
        return;
      }
      const auto first = multiplayer::MetadataComponent::Read(reader);
      if (first.Archetype().Value() != kAreaArchetype || !(first.Id() == scope)) return;
      // A large snapshot comes in parts, each led by the scope entity: the view adds them up.
      areaSnapshotBytes_.fetch_add(m.size());
      areaSnapshotEntities_.fetch_add(static_cast<std::size_t>(count - 1));
      areaSnapshotParts_.fetch_add(1);
      areaSnapshotAtNs_ = SteadyNs();
      areaScopeCreator_ = scope.Creator().Value();
      areaScopeSequence_ = scope.Sequence();
      hasAreaScope_ = true;
    }
  } catch (const platform::io::ReadError&) {
    // A message this client does not understand only counts as traffic.
  }
}

}  // namespace bench
