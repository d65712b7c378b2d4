#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "GameComponents.h"
#include "multiplayer/ReplicationMessages.h"
#include "multiplayer/Tags.h"
#include "platform/host/Host.h"
#include "platform/io/Guid.h"
#include "relay/RelayComposition.h"
#include "relay/replication/ReplicationTestWorld.h"
#include "support/WaitFor.h"

// The relay composed as the executable composes it, with game-shaped test components, on a
// loopback port, for the replication scenarios' real UDP clients.
namespace relay_test {

using multiplayer::ArchetypeId;
using multiplayer::MetadataComponent;
using multiplayer::NetworkId;
using multiplayer::PlayerId;
using platform::transport::DeliveryMethod;

class ScenarioServer {
 public:
  ScenarioServer()
      : options(platform::config::Configuration{}),
        composition(options, game.Registrations(), telemetry, QuietSettings()),
        host(platform::host::HostOptions{false, std::chrono::seconds(10)}) {
    composition.AddHostedServices(host, {}, {});
    runner = std::thread([this] { exitCode = host.Run(); });
    composition.BackgroundService()->Started().wait_for(std::chrono::seconds(10));
  }
  ~ScenarioServer() {
    host.RequestStop();
    runner.join();
  }

  std::uint16_t Port() { return composition.Relay().LocalPort(); }
  multiplayer::ConnectionTicket Ticket() {
    return composition.Tickets().Issue(platform::io::Guid::NewGuid());
  }
  // Runs `f(composition)` on the relay thread and waits for its result.
  template <class F>
  auto OnRelayThread(F f) {
    return composition.EcsLoop().Scheduler().RunSynchronously(
        [](platform::ecs::CommandBuffer&, relay::RelayComposition* c, F& fn) { return fn(*c); },
        &composition, f);
  }
  // An area's or a player's scope: its entity and its network id.
  struct Scope {
    platform::ecs::Entity entity;
    NetworkId id;
  };
  Scope AreaScope(std::uint16_t area) {
    return OnRelayThread([area](relay::RelayComposition& c) {
      const auto& entry = c.State().AreaAt(multiplayer::AreaId(area));
      return Scope{entry.ScopeEntity, entry.ScopeNetworkId};
    });
  }
  Scope PlayerScope(PlayerId player) {
    return OnRelayThread([player](relay::RelayComposition& c) {
      const auto& entry = c.State().PlayerAt(player);
      return Scope{entry.ScopeEntity, entry.ScopeNetworkId};
    });
  }
  // Entries (streams and messages) the replication outbox holds for all recipients.
  std::size_t OutboxCount() {
    return OnRelayThread([](relay::RelayComposition& c) { return c.State().Outbox().Count(); });
  }
  std::optional<platform::ecs::Entity> Find(NetworkId id) {
    return OnRelayThread([id](relay::RelayComposition& c) -> std::optional<platform::ecs::Entity> {
      platform::ecs::Entity e;
      if (!c.EntityManager().TryGetEntityByNetworkId(id, e)) return std::nullopt;
      return e;
    });
  }

  GameComponents game;
  NoTelemetry telemetry;
  relay::RelayOptions options;
  relay::RelayComposition composition;
  platform::host::Host host;
  std::thread runner;
  int exitCode = -1;
};

inline platform::io::ByteWriter AreaRequest(PlayerId player, std::optional<std::uint16_t> area) {
  platform::io::ByteWriter w;
  multiplayer::RequestAreaMessage{player, area.has_value(), multiplayer::AreaId(area.value_or(0))}
      .Write(w);
  return w;
}

inline platform::io::ByteWriter CreateMessage(NetworkId scope,
                                              const std::vector<MetadataComponent>& records) {
  platform::io::ByteWriter w;
  multiplayer::replication::WriteEntityMessageHeader(
      w, multiplayer::RelayMessageCode::EcsCreateEntity, scope);
  w.WriteI32(static_cast<std::int32_t>(records.size()));
  for (const auto& r : records) r.Write(w);
  return w;
}

inline bool Holds(const std::vector<std::uint8_t>& bytes, NetworkId id, std::size_t from) {
  platform::io::ByteWriter w;
  id.Write(w);
  const auto needle = w.Data();
  for (std::size_t i = from; i + needle.size() <= bytes.size(); ++i) {
    if (std::equal(needle.begin(), needle.end(), bytes.begin() + i)) return true;
  }
  return false;
}

// Creates `count` monsters of the server in `scope` (none: outside every scope) on the relay
// thread, each with its index as hit points and `note(index)` as its note, and waits until they
// are announced (no longer new). The values are set as a snapshot would set them, without
// changes for the delta systems. The update that announces them writes them all, which takes
// seconds for 100,000 under a sanitizer on a loaded machine: it has a minute.
template <class NoteOf>
std::vector<NetworkId> PopulateMonsters(ScenarioServer& server, std::size_t count, NoteOf&& note,
                                        std::optional<platform::ecs::Entity> scope = std::nullopt) {
  std::vector<NetworkId> ids = server.OnRelayThread([&](relay::RelayComposition& c) {
    std::vector<NetworkId> made;
    auto& world = c.World().Wrapped();
    for (std::size_t i = 0; i < count; ++i) {
      const auto created = c.EntityManager().CreateNetworkedEntity(server.game.archetypes.monster,
                                                                   {}, scope, PlayerId(0));
      world.Get<HpComponent>(created.entity).hp = static_cast<std::int32_t>(i);
      world.Get<NoteComponent>(created.entity).text = note(i);
      made.push_back(created.networkId);
    }
    return made;
  });
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        return server.OnRelayThread([&](relay::RelayComposition& c) {
          platform::ecs::Entity last;
          return c.EntityManager().TryGetEntityByNetworkId(ids.back(), last) &&
                 !c.World().Wrapped().Has<multiplayer::LocallyCreatedEntityTag>(last);
        });
      },
      std::chrono::minutes(1)));
  return ids;
}

}  // namespace relay_test
