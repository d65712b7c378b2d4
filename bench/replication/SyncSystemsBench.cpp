// The "Sync" systems alone, without sockets: the relay's send operations only count what they
// would put on the wire. Measures the ECS update in which every client-owned transform has
// changed (the delta systems' per-update cost), the same update with nothing changed, and
// the update that serves a newcomer the
// snapshot of a 10,000-entity area. Counters: bytes handed to the transport per update,
// messages, heap allocations per update.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "AllocationCounter.h"
#include "multiplayer/MetadataComponent.h"
#include "platform/io/Guid.h"
#include "platform/logging/Logger.h"
#include "relay/replication/ReplicationTestWorld.h"
#include "relay/replication/ServerEcsUpdateLoop.h"
#include "relay/replication/ServerNetworkedStateSynchronizer.h"
#include "relay/replication/ServerState.h"
#include "relay/server/IRelayServer.h"
#include "relay/server/ServerEventHandlerTable.h"
#include "support/TableKeepingRelay.h"

namespace {

using multiplayer::AreaId;
using multiplayer::MetadataComponent;
using multiplayer::NetworkId;
using multiplayer::PlayerId;
using platform::transport::DeliveryMethod;

constexpr std::int32_t kUnreliableLimit = 1023;  // every peer's MTU less the header
constexpr std::uint16_t kSnapshotArea = 60'000;
constexpr std::uint16_t kNewcomer = 60'000;

// Counts what would go on the wire: bytes times recipients.
class CountingRelayServer final : public relay::testing::TableKeepingRelay {
 public:
  void KickPlayer(const platform::io::Guid&, std::uint8_t) override {}
  void SendToAll(const std::vector<PlayerId>& targets, const platform::io::ByteWriter& writer,
                 DeliveryMethod) override {
    ++sends_;
    Count(targets.size(), writer);
  }
  // With followsArrivals, every send is on its way until Acknowledge (otherwise the relay
  // reports no peer budget, and nothing is followed to its arrival).
  std::optional<platform::transport::SendRoom> QueueRoom(PlayerId) const override {
    if (!followsArrivals) return std::nullopt;
    platform::transport::SendRoom room;
    room.room = room.limit = std::size_t{1} << 30;
    room.orderedQueued = sends_;
    room.orderedDelivered = acknowledged_;
    return room;
  }
  void Acknowledge() { acknowledged_ = sends_; }
  bool followsArrivals = false;
  void SendToAllExcept(const std::vector<PlayerId>& targets, PlayerId except,
                       const platform::io::ByteWriter& writer, DeliveryMethod) override {
    std::size_t n = 0;
    for (auto t : targets) n += t == except ? 0 : 1;
    Count(n, writer);
  }
  // A batch is counted where it stands, as the relay writes it without a copy.
  void SendEachToAll(const std::vector<PlayerId>& targets,
                     std::span<const relay::BatchedMessage> batch, DeliveryMethod) override {
    ++sends_;
    for (const relay::BatchedMessage& m : batch) {
      std::size_t n = 0;
      for (auto t : targets) n += m.except == t ? 0 : 1;
      bytes += n * m.bytes.size();
      messages += n;
    }
  }
  std::optional<std::int32_t> GetMaxPacketSize(DeliveryMethod delivery) const override {
    if (delivery == DeliveryMethod::ReliableOrdered) return std::nullopt;
    return kUnreliableLimit;
  }

  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;

 private:
  std::uint64_t sends_ = 0;
  std::uint64_t acknowledged_ = 0;
  void Count(std::size_t recipients, const platform::io::ByteWriter& writer) {
    bytes += recipients * writer.Length();
    messages += recipients;
  }
};

// The world side of the relay in the composition's order, over the counting relay (which keeps
// the relay's table of players as the relay does).
class World {
 public:
  World()
      : registrar(schemaBuilder, aotRegistry),
        wrapped(registrar.Schema()),
        store(wrapped, archetypeList),
        manager(store, local, logger),
        jobs(netRegistry, manager, local, logger),
        loop(store, relay, logger),
        state(relay, manager, loop, areaArchetype, playerArchetype, logger),
        sync(netRegistry, relay, handlers, state, jobs, manager, loop, logger) {}

  void Connect(std::uint16_t p) { relay.Connect(PlayerId(p), guid); }
  void Join(std::uint16_t p, std::uint16_t a) { relay.Join(PlayerId(p), AreaId(a)); }
  void Leave(std::uint16_t p) { relay.Leave(PlayerId(p)); }
  // The systems and then the outbox's serving, as the loop runs them, without its clock.
  void Update() {
    store.RootSystemGroup().Update({});
    state.Outbox().Serve(wrapped, jobs);
  }
  platform::ecs::Entity AreaScope(std::uint16_t a) const {
    return state.AreaAt(AreaId(a)).ScopeEntity;
  }
  platform::ecs::Entity AddRemote(std::uint16_t owner, std::int32_t sequence,
                                  platform::ecs::Entity scope) {
    return manager.CreateRemoteNetworkedEntity(
        MetadataComponent::Make(NetworkId(PlayerId(owner), sequence), game.monster,
                                PlayerId(owner)),
        scope);
  }

  platform::logging::Logger logger{"RelayServer"};
  multiplayer::DefaultAOTRegistration defaultAot;
  relay_test::GameAOTRegistration gameAot;
  std::vector<multiplayer::IAOTComponentRegistration*> aotList{&defaultAot, &gameAot};
  multiplayer::AOTComponentRegistry aotRegistry{aotList};
  platform::ecs::SchemaBuilder schemaBuilder;
  multiplayer::AutoAOTRegistrar registrar;
  platform::ecs::EntityStore wrapped;
  multiplayer::DefaultNetworkedComponentRegistration defaultNet;
  relay_test::GameNetworkedRegistration gameNet;
  std::vector<multiplayer::INetworkedComponentRegistration*> netList{&defaultNet, &gameNet};
  multiplayer::NetworkedComponentRegistry netRegistry{netList};
  relay_test::GameAreaRegistration gameArea;
  std::vector<multiplayer::IAreaComponentRegistration*> areaList{&gameArea};
  multiplayer::AreaComponentRegistry areaRegistry{areaList};
  multiplayer::PlayerComponentRegistry playerRegistry{};
  multiplayer::DefaultAreaArchetypeRegistration areaArchetype{areaRegistry};
  multiplayer::DefaultPlayerArchetypeRegistration playerArchetype{playerRegistry};
  relay_test::GameArchetypes game;
  std::vector<multiplayer::IArchetypeRegistration*> archetypeList{&areaArchetype, &playerArchetype,
                                                                  &game};
  multiplayer::Store store;
  multiplayer::ServerPlayerIdProvider local;
  multiplayer::NetworkedEntityManager manager;
  multiplayer::JobRegistry jobs;
  CountingRelayServer relay;
  relay::ServerEventHandlerTable handlers;
  platform::io::Guid guid;
  relay::ServerEcsUpdateLoop loop;
  relay::ServerState state;
  relay::ServerNetworkedStateSynchronizer sync;
};

// Areas 1..K of M players; each player owns E entities of its area.
struct Populated {
  std::unique_ptr<World> world = std::make_unique<World>();
  std::vector<platform::ecs::Entity> owned;

  Populated(int areas, int perArea, int entities) {
    World& w = *world;
    for (int a = 0; a < areas; ++a) {
      for (int m = 0; m < perArea; ++m) {
        const auto p = static_cast<std::uint16_t>(1 + a * perArea + m);
        w.Connect(p);
        w.Join(p, static_cast<std::uint16_t>(1 + a));
      }
    }
    w.Update();
    for (int a = 0; a < areas; ++a) {
      const auto scope = w.AreaScope(static_cast<std::uint16_t>(1 + a));
      for (int m = 0; m < perArea; ++m) {
        const auto p = static_cast<std::uint16_t>(1 + a * perArea + m);
        for (int e = 0; e < entities; ++e) owned.push_back(w.AddRemote(p, 100 + e, scope));
      }
    }
    w.Update();
    // One update with every transform changed, so the caches and lists that the delta
    // systems keep from update to update are grown before anything is measured.
    for (auto e : owned) w.wrapped.Get<relay_test::TransformComponent>(e).Position_Set(-1, 0, 0);
    w.Update();
    w.relay.bytes = w.relay.messages = 0;
  }
};

// Every entity's transform changed before each update. Args: K, M, E, changed (0 or 1).
void BM_DeltaUpdate(benchmark::State& s) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  Populated world(static_cast<int>(s.range(0)), static_cast<int>(s.range(1)),
                  static_cast<int>(s.range(2)));
  const bool change = s.range(3) != 0;
  World& w = *world.world;
  float step = 0;
  std::uint64_t allocations = 0;
  for (auto _ : s) {
    step += 1.0f;
    bench::StartCountingAllocations();
    if (change) {
      for (auto e : world.owned)
        w.wrapped.Get<relay_test::TransformComponent>(e).Position_Set(step, 0, 0);
    }
    w.Update();
    allocations += bench::StopCountingAllocations();
  }
  const auto n = static_cast<double>(s.iterations());
  const auto entities = static_cast<double>(world.owned.size());
  s.counters["entities"] = entities;
  s.counters["bytes/update"] = static_cast<double>(w.relay.bytes) / n;
  s.counters["msgs/update"] = static_cast<double>(w.relay.messages) / n;
  s.counters["allocs/update"] = static_cast<double>(allocations) / n;
  s.counters["ns/entity"] = benchmark::Counter(
      entities, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeltaUpdate)
    ->ArgNames({"areas", "perArea", "entities", "changed"})
    ->Args({1, 8, 16, 1})
    ->Args({25, 8, 16, 1})
    ->Args({50, 8, 16, 1})
    ->Args({25, 8, 64, 1})
    ->Args({125, 8, 8, 1})
    ->Args({25, 8, 16, 0})
    ->Args({125, 8, 8, 0})
    ->Unit(benchmark::kMicrosecond);

// N entities outside any scope, nobody connected and nothing changed: what an update costs for
// entities that have no news (it should not grow with N). Arg: N.
void BM_IdleUpdate(benchmark::State& s) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  const auto count = static_cast<int>(s.range(0));
  auto w = std::make_unique<World>();
  for (int e = 0; e < count; ++e) {
    const auto owner = static_cast<std::uint16_t>(1 + e % 64);
    w->manager.CreateRemoteNetworkedEntity(MetadataComponent::Make(
        NetworkId(PlayerId(owner), 100 + e), w->game.monster, PlayerId(owner)));
  }
  w->Update();
  w->Update();
  for (auto _ : s) w->Update();
  s.counters["entities"] = count;
}
BENCHMARK(BM_IdleUpdate)->Arg(1'000)->Arg(40'000)->Unit(benchmark::kMicrosecond);

// One member holds N entities in an area; a newcomer joins and the update sends it the area
// snapshot (and its own player-scope snapshot to the member). Arg: N.
void BM_NewcomerSnapshot(benchmark::State& s) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  const auto count = static_cast<int>(s.range(0));
  auto w = std::make_unique<World>();
  w->Connect(1);
  w->Join(1, kSnapshotArea);
  w->Connect(kNewcomer);
  w->Update();
  const auto scope = w->AreaScope(kSnapshotArea);
  for (int e = 0; e < count; ++e) w->AddRemote(1, 100 + e, scope);
  w->Update();
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;
  for (auto _ : s) {
    s.PauseTiming();
    w->relay.bytes = 0;
    w->Join(kNewcomer, kSnapshotArea);
    s.ResumeTiming();
    bench::StartCountingAllocations();
    w->Update();
    allocations += bench::StopCountingAllocations();
    s.PauseTiming();
    bytes += w->relay.bytes;
    w->Leave(kNewcomer);
    w->Update();
    s.ResumeTiming();
  }
  const auto n = static_cast<double>(s.iterations());
  s.counters["bytes/update"] = static_cast<double>(bytes) / n;
  s.counters["allocs/update"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_NewcomerSnapshot)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

// All N players (areas of 8) leave their areas at once and join them again (disconnect 1:
// disconnect and connect again), each followed by an update; every send is acknowledged one
// update late, so each leave or disconnect finds every other recipient's introductions of the
// update before still on their way. Args: N, disconnect (0 or 1).
void BM_MassLeaveAndJoin(benchmark::State& s) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  const auto players = static_cast<std::uint16_t>(s.range(0));
  const bool disconnect = s.range(1) != 0;
  auto w = std::make_unique<World>();
  w->relay.followsArrivals = true;
  const auto area = [](std::uint16_t p) { return static_cast<std::uint16_t>(1 + (p - 1) / 8); };
  for (std::uint16_t p = 1; p <= players; ++p) {
    w->Connect(p);
    w->Join(p, area(p));
  }
  w->Update();
  w->relay.Acknowledge();
  w->Update();
  for (auto _ : s) {
    for (std::uint16_t p = 1; p <= players; ++p) {
      if (disconnect) {
        w->relay.Disconnect(PlayerId(p), w->guid,
                            platform::transport::DisconnectReason::RemoteConnectionClose);
      } else {
        w->Leave(p);
      }
    }
    w->Update();
    w->relay.Acknowledge();
    for (std::uint16_t p = 1; p <= players; ++p) {
      if (disconnect) w->Connect(p);
      w->Join(p, area(p));
    }
    w->Update();
    w->relay.Acknowledge();
  }
}
BENCHMARK(BM_MassLeaveAndJoin)
    ->ArgNames({"players", "disconnect"})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
