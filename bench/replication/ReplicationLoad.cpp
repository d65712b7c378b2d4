// Replication load over the relay composed as the executable composes it (with game-shaped
// test components) and real UDP clients on loopback.
//
// Phase 1: K areas of M players; each player creates E entities in its area and then, every
// 16 ms, changes the transform of all of them (an EcsDelta of E records). The server applies
// the deltas and its delta systems relay them to the other members on the next ECS update.
// Prints the bytes on the wire per player per second, the per-update cost of the "Sync"
// systems (wall and relay-thread CPU, per system) and the heap allocations per update.
//
// Phase 2: one client fills a fresh area with N entities (10,000 by default); a newcomer joins
// it. Prints the snapshot system's time on the update that serves the newcomer and the time
// from the join request to the whole area snapshot at the newcomer.
//
// A moving world instead (--late-newcomer 1, --silent-players N): 10 creators with 10,000
// global entities each (about 13 MB of snapshot); each moves 500 of its own about 11 times a
// second with unreliable Transform deltas. With --late-newcomer a newcomer whose datagrams
// reach the relay 0.1 s late connects: the run prints when its global snapshot was whole, the
// deltas it received, and whether (and when, why) it was ended. Once its first part has
// arrived, 10 entities of each creator that otherwise never move are moved once; when the
// world stops moving, the run prints how many entities' transforms at the newcomer differ from
// the server's once it has settled (or after 15 s). With --silent-players N, N
// players connect that never acknowledge anything (they answer pings, so they stay): the run
// prints the process's resident memory each second for S seconds and how many were ended.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "IntFlags.h"
#include "LightClients.h"
#include "LoadClient.h"
#include "Players.h"
#include "StateView.h"
#include "SyncProbes.h"
#include "ThreadCpu.h"
#include "multiplayer/MetadataComponent.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/ReplicationMessages.h"
#include "platform/host/Host.h"
#include "platform/io/Guid.h"
#include "platform/logging/Logger.h"
#include "relay/GameComponents.h"
#include "relay/RelayComposition.h"
#include "relay/replication/ReplicationTestWorld.h"
#include "support/DelayedLink.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::LoadClient;
using multiplayer::AreaId;
using multiplayer::MetadataComponent;
using multiplayer::NetworkId;
using platform::transport::DeliveryMethod;

constexpr auto kDeltaPeriod = std::chrono::milliseconds(16);
constexpr auto kWait = std::chrono::seconds(60);
constexpr int kConnectWave = 50;
constexpr int kMaxPlayers = 2000;
constexpr int kMaxEntitiesPerPlayer = 2000;
constexpr int kMaxSnapshotEntities = 200'000;
constexpr int kMaxSeconds = 600;
// Client messages stay within one unreliable packet, as a game client's do.
constexpr std::size_t kMaxClientMessage = 1000;
constexpr int kCreateRecordsPerMessage = 500;
// Within one packet for the light clients: 11 bytes of header and 9 per record.
constexpr int kCreateRecordsPerSmallMessage = 100;
constexpr std::size_t kTransformRecordSize = 6 + 1 + 16;  // NetworkId, mask, four floats
constexpr std::uint8_t kTransformComponent = 3;           // numbered after hit points (2)
constexpr std::uint8_t kTransformBothFields = 3;
constexpr std::uint16_t kSnapshotArea = 60'000;

struct Config {
  int areas = 25;
  int perArea = 8;
  int entities = 16;
  int seconds = 10;
  int warmup = 2;
  int snapshotEntities = 10'000;
  // All players on one epoll thread instead of one transport client (two threads) each.
  bool lightClients = false;
  // The moving world's runs.
  bool lateNewcomer = false;
  int silentPlayers = 0;
};

// The moving world.
constexpr int kCreators = 10;
constexpr int kCreatorEntities = 10'000;
constexpr int kMovedPerCreator = 500;
// Moved once, while a late newcomer's snapshot is on its way: every kOnceMovedStride-th
// entity of each creator from kOnceMovedFrom, none among those that keep moving.
constexpr int kOnceMovedFrom = 600;
constexpr int kOnceMovedStride = 1000;
constexpr auto kMovePeriod = std::chrono::milliseconds(90);
constexpr auto kNewcomerDelay = std::chrono::milliseconds(100);
constexpr int kMaxSilentPlayers = 4000;
// The silent players' run stops the process when it passes this much.
constexpr double kResidentCapMiB = 4096;
constexpr std::uint8_t kNoteComponent = 4;
// A note of this many characters makes each entity about 130 bytes of snapshot.
constexpr std::size_t kNoteLength = 75;

// The relay composition on a free port, hosted on its own thread.
class Server {
 public:
  explicit Server(bench::SyncProbes& probes)
      : options_(platform::config::Configuration{}),
        composition_(options_, game_.Registrations(), telemetry_, relay_test::QuietSettings()),
        host_(platform::host::HostOptions{false, std::chrono::seconds(10)}) {
    probes.Install(composition_.World(), composition_.Synchronizer().SyncGroup());
    composition_.AddHostedServices(host_, {}, {});
    runner_ = std::thread([this] { host_.Run(); });
    composition_.BackgroundService()->Started().wait_for(std::chrono::seconds(10));
  }
  ~Server() {
    host_.RequestStop();
    runner_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() { return composition_.Relay().LocalPort(); }
  multiplayer::ConnectionTicket Ticket() {
    return composition_.Tickets().Issue(platform::io::Guid::NewGuid());
  }
  std::size_t EntityCount() {
    return composition_.EcsLoop().Scheduler().RunSynchronously(
        [](platform::ecs::CommandBuffer&, relay::RelayComposition* c) {
          return c->World().Wrapped().Count();
        },
        &composition_);
  }
  multiplayer::ArchetypeId Monster() const { return game_.archetypes.monster; }
  // The server's transforms of the entities.
  std::map<NetworkId, bench::Transform> Transforms(const std::vector<NetworkId>& ids) {
    return composition_.EcsLoop().Scheduler().RunSynchronously(
        [](platform::ecs::CommandBuffer&, relay::RelayComposition* c,
           const std::vector<NetworkId>* list) {
          std::map<NetworkId, bench::Transform> out;
          auto& world = c->World().Wrapped();
          for (const NetworkId id : *list) {
            platform::ecs::Entity e;
            if (!c->EntityManager().TryGetEntityByNetworkId(id, e)) continue;
            const auto& t = world.Get<relay_test::TransformComponent>(e);
            out[id] = {t.x, t.y, t.z, t.yaw};
          }
          return out;
        },
        &composition_, &ids);
  }

 private:
  relay_test::GameComponents game_;
  relay_test::NoTelemetry telemetry_;
  relay::RelayOptions options_;
  relay::RelayComposition composition_;
  platform::host::Host host_;
  std::thread runner_;
};

template <class F>
bool WaitUntil(F done, std::chrono::milliseconds wait = kWait) {
  const auto deadline = Clock::now() + wait;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Connects `count` clients in waves; the ones whose handshake came.
std::vector<std::unique_ptr<LoadClient>> ConnectClients(Server& server, int count) {
  std::vector<std::unique_ptr<LoadClient>> clients;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<LoadClient>();
    c->Connect(server.Port(), server.Ticket());
    clients.push_back(std::move(c));
    if ((i + 1) % kConnectWave == 0 || i + 1 == count) {
      WaitUntil([&] {
        return std::all_of(clients.end() - std::min<std::ptrdiff_t>(kConnectWave, i + 1),
                           clients.end(), [](const auto& x) { return x->HasHandshake(); });
      });
    }
  }
  std::erase_if(clients, [](const auto& c) { return !c->HasHandshake(); });
  return clients;
}

// 248 messages creating `count` monsters owned by `owner` (sequences from `first` on), in
// the area's scope, `perMessage` records to a message.
template <class Send>
void CreateEntities(multiplayer::PlayerId owner, std::int32_t first, NetworkId scope,
                    multiplayer::ArchetypeId archetype, int count, int perMessage, Send send) {
  for (int from = 0; from < count; from += perMessage) {
    const int n = std::min(count - from, perMessage);
    platform::io::ByteWriter w;
    multiplayer::replication::WriteEntityMessageHeader(
        w, multiplayer::RelayMessageCode::EcsCreateEntity, scope);
    w.WriteI32(n);
    for (int i = 0; i < n; ++i)
      MetadataComponent::Make(NetworkId(owner, first + from + i), archetype, owner).Write(w);
    send(w);
  }
}

// Every entity of the owner moved: EcsDelta messages of at most kMaxClientMessage bytes.
template <class Send>
void SendMoves(multiplayer::PlayerId owner, std::int32_t first, int entities, float step,
               platform::io::ByteWriter& w, Send send) {
  auto start = [&] {
    w.Reset();
    w.WriteU8(static_cast<std::uint8_t>(multiplayer::RelayMessageCode::EcsDelta));
    w.WriteU8(kTransformComponent);
  };
  start();
  for (int i = 0; i < entities; ++i) {
    if (w.Length() + kTransformRecordSize > kMaxClientMessage) {
      send(w);
      start();
    }
    NetworkId(owner, first + i).Write(w);
    w.WriteU8(kTransformBothFields);
    w.WriteF32(step + static_cast<float>(i));
    w.WriteF32(step);
    w.WriteF32(-step);
    w.WriteF32(step * 0.5f);
  }
  send(w);
}

// Connects every player in waves and joins each to its area; false when one did not come.
bool SetUpPlayers(bench::Players& players, Server& server, int perArea) {
  const std::size_t n = players.Count();
  for (std::size_t i = 0; i < n; ++i) {
    players.Connect(i, server.Ticket());
    if ((i + 1) % kConnectWave == 0 || i + 1 == n) {
      const std::size_t from = i + 1 - std::min<std::size_t>(i + 1, kConnectWave);
      if (!WaitUntil([&] {
            for (std::size_t k = from; k <= i; ++k) {
              if (!players.View(k).HasHandshake()) return false;
            }
            return true;
          })) {
        std::fprintf(stderr, "a client got no handshake\n");
        return false;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    players.JoinArea(i,
                     AreaId(static_cast<std::uint16_t>(1 + i / static_cast<std::size_t>(perArea))));
  NetworkId scope;
  if (!WaitUntil([&] {
        for (std::size_t i = 0; i < n; ++i) {
          if (!players.View(i).AreaScope(scope)) return false;
        }
        return true;
      })) {
    std::fprintf(stderr, "not every client received its area snapshot\n");
    return false;
  }
  return true;
}

// Voluntary (blocked: a lock, a wait) and involuntary (preempted) context switches of a thread.
struct Switches {
  long voluntary = 0;
  long involuntary = 0;
};

Switches ThreadSwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  Switches s;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
      s.voluntary = std::strtol(line.c_str() + 24, nullptr, 10);
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      s.involuntary = std::strtol(line.c_str() + 27, nullptr, 10);
  }
  return s;
}

struct Summary {
  double mean = 0, p50 = 0, p99 = 0, max = 0;
};

Summary Summarise(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.max = v.back();
  return s;
}

void PrintRow(const char* name, const Summary& s, const char* unit) {
  std::printf("  %-40s %10.1f %10.1f %10.1f %10.1f %s\n", name, s.mean, s.p50, s.p99, s.max, unit);
}

bool ParseArgs(int argc, char** argv, Config& c) {
  const bench::IntFlag flags[] = {
      {"--areas", bench::Store(c.areas)},
      {"--per-area", bench::Store(c.perArea)},
      {"--entities", bench::Store(c.entities, kMaxEntitiesPerPlayer)},
      {"--seconds", bench::Store(c.seconds, kMaxSeconds)},
      {"--warmup", bench::Store(c.warmup, kMaxSeconds), true},
      {"--light-clients", bench::StoreOn(c.lightClients), true},
      {"--snapshot-entities", bench::Store(c.snapshotEntities, kMaxSnapshotEntities), true},
      {"--late-newcomer", bench::StoreOn(c.lateNewcomer), true},
      {"--silent-players", bench::Store(c.silentPlayers, kMaxSilentPlayers), true},
  };
  return bench::ParseIntFlags(argc, argv, flags) && c.areas * c.perArea <= kMaxPlayers &&
         c.areas < kSnapshotArea;
}

// Phase 1. False when the clients could not be set up.
bool RunDeltaLoad(const Config& config, Server& server, bench::SyncProbes& probes) {
  const int players = config.areas * config.perArea;
  auto group = config.lightClients
                   ? bench::MakeLightPlayers(server.Port(), static_cast<std::size_t>(players))
                   : bench::MakeTransportPlayers(server.Port(), static_cast<std::size_t>(players));
  if (!group || !SetUpPlayers(*group, server, config.perArea)) return false;
  bench::Players& clients = *group;
  const std::size_t count = clients.Count();
  const std::size_t before = server.EntityCount();
  for (std::size_t i = 0; i < count; ++i) {
    NetworkId scope;
    clients.View(i).AreaScope(scope);
    CreateEntities(clients.View(i).Id(), clients.View(i).NextSequence(), scope, server.Monster(),
                   config.entities, kCreateRecordsPerSmallMessage,
                   [&](const platform::io::ByteWriter& w) { clients.SendReliable(i, w); });
  }
  const std::size_t expected = before + static_cast<std::size_t>(players * config.entities);
  if (!WaitUntil([&] { return server.EntityCount() >= expected; })) {
    std::fprintf(stderr, "the server did not create every entity\n");
    return false;
  }

  // Every 16 ms every client moves all its entities; one thread sends for all of them.
  platform::io::ByteWriter writer;
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::seconds(config.warmup);
  const auto end = measureFrom + std::chrono::seconds(config.seconds);
  auto next = start;
  float step = 0;
  bool measuring = false;
  std::uint64_t wireBefore = 0, deltaBytesBefore = 0, deltaMessagesBefore = 0;
  double relayCpuBefore = 0;
  Switches switchesBefore;
  Clock::time_point measuredStart;
  while (Clock::now() < end) {
    if (!measuring && Clock::now() >= measureFrom) {
      for (std::size_t i = 0; i < count; ++i) {
        wireBefore += clients.WireBytesReceived(i);
        deltaBytesBefore += clients.View(i).DeltaBytes();
        deltaMessagesBefore += clients.View(i).DeltaMessages();
      }
      relayCpuBefore = bench::ThreadCpuSeconds(probes.RelayThreadId());
      switchesBefore = ThreadSwitches(probes.RelayThreadId());
      probes.Clear();
      probes.SetRecording(true);
      measuredStart = Clock::now();
      measuring = true;
    }
    step += 1.0f;
    for (std::size_t i = 0; i < count; ++i) {
      SendMoves(clients.View(i).Id(), clients.View(i).NextSequence(), config.entities, step, writer,
                [&](const platform::io::ByteWriter& w) { clients.SendUnreliable(i, w); });
    }
    next += kDeltaPeriod;
    std::this_thread::sleep_until(next);
  }
  probes.SetRecording(false);
  const double seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  const double relayCpu = bench::ThreadCpuSeconds(probes.RelayThreadId()) - relayCpuBefore;
  const Switches switchesAfter = ThreadSwitches(probes.RelayThreadId());
  std::uint64_t wire = 0, deltaBytes = 0, deltaMessages = 0;
  for (std::size_t i = 0; i < count; ++i) {
    wire += clients.WireBytesReceived(i);
    deltaBytes += clients.View(i).DeltaBytes();
    deltaMessages += clients.View(i).DeltaMessages();
  }
  wire -= wireBefore;
  deltaBytes -= deltaBytesBefore;
  deltaMessages -= deltaMessagesBefore;

  const auto ticks = probes.Ticks();
  const auto durations = probes.SystemDurations();
  const auto names = probes.SystemNames();
  std::vector<double> wall, cpu, allocations, interval;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    wall.push_back(static_cast<double>(ticks[i].wallNs) / 1000.0);
    cpu.push_back(static_cast<double>(ticks[i].cpuNs) / 1000.0);
    allocations.push_back(static_cast<double>(ticks[i].allocations));
    if (i > 0)
      interval.push_back(static_cast<double>(ticks[i].startNs - ticks[i - 1].startNs) / 1e6);
  }
  const double perPlayerSecond = static_cast<double>(players) * seconds;
  const int changed = players * config.entities;
  std::printf(
      "replication delta load: %d areas x %d players x %d entities (%d transforms "
      "changed every 16 ms), %.1f s measured after %d s warm-up\n",
      config.areas, config.perArea, config.entities, changed, seconds, config.warmup);
  std::printf("  ECS updates recorded: %zu (%.1f per second)\n", ticks.size(),
              static_cast<double>(ticks.size()) / seconds);
  std::printf("  %-40s %10s %10s %10s %10s\n", "per ECS update", "mean", "p50", "p99", "max");
  PrintRow("interval between updates", Summarise(interval), "ms");
  PrintRow("Sync group, wall (playback included)", Summarise(wall), "us");
  PrintRow("Sync group, relay-thread CPU", Summarise(cpu), "us");
  {
    const Summary w = Summarise(wall);
    const Summary c = Summarise(cpu);
    const double ratio = c.p99 > 0 ? w.p99 / c.p99 : 0.0;
    std::printf("  target (Sync group p99 wall <= 2x its relay-thread CPU p99): %.2f, %s\n", ratio,
                c.p99 > 0 && ratio <= 2.0 ? "met" : "not met");
  }
  for (std::size_t s = 0; s < names.size() && s < durations.size(); ++s) {
    std::vector<double> d;
    for (auto ns : durations[s]) d.push_back(static_cast<double>(ns) / 1000.0);
    PrintRow(("  " + names[s]).c_str(), Summarise(d), "us");
  }
  PrintRow("heap allocations on the relay thread", Summarise(allocations), "");
  const Summary alloc = Summarise(allocations);
  std::printf("  %-40s %10.4f\n", "allocations per changed entity per update",
              changed > 0 ? alloc.mean / changed : 0.0);
  std::printf("  %-40s %10.1f%%\n", "relay thread CPU (all of its work)",
              100.0 * relayCpu / seconds);
  std::printf("  %-40s %10.1f\n", "relay thread CPU per ECS update (us)",
              ticks.empty() ? 0.0 : 1e6 * relayCpu / static_cast<double>(ticks.size()));
  std::printf("  %-40s %10.0f\n", "relay thread blocked (switches per s)",
              static_cast<double>(switchesAfter.voluntary - switchesBefore.voluntary) / seconds);
  std::printf(
      "  %-40s %10.0f\n", "relay thread preempted (switches per s)",
      static_cast<double>(switchesAfter.involuntary - switchesBefore.involuntary) / seconds);
  std::printf("  %-40s %10.0f\n", "wire bytes sent to each player per s",
              static_cast<double>(wire) / perPlayerSecond);
  std::printf("  %-40s %10.0f\n", "EcsDelta bytes per player per s",
              static_cast<double>(deltaBytes) / perPlayerSecond);
  std::printf("  %-40s %10.1f\n", "EcsDelta messages per player per s",
              static_cast<double>(deltaMessages) / perPlayerSecond);
  std::printf("  %-40s %10.0f\n", "expected EcsDelta bytes per player per s",
              static_cast<double>(ticks.size()) / seconds * (config.perArea - 1) *
                  (2.0 + 23.0 * config.entities));
  return true;
}

// Phase 2. False when the area could not be filled or the snapshot did not arrive.
bool RunNewcomerSnapshot(const Config& config, Server& server, bench::SyncProbes& probes) {
  auto filler = ConnectClients(server, 1);
  if (filler.empty()) return false;
  filler[0]->JoinArea(AreaId(kSnapshotArea));
  NetworkId scope;
  if (!WaitUntil([&] { return filler[0]->AreaScope(scope); })) return false;
  const std::size_t before = server.EntityCount();
  CreateEntities(filler[0]->Id(), filler[0]->NextSequence(), scope, server.Monster(),
                 config.snapshotEntities, kCreateRecordsPerMessage,
                 [&](const platform::io::ByteWriter& w) {
                   filler[0]->Send(w, DeliveryMethod::ReliableOrdered);
                 });
  const std::size_t expected = before + static_cast<std::size_t>(config.snapshotEntities);
  if (!WaitUntil([&] { return server.EntityCount() >= expected; })) return false;

  auto newcomer = ConnectClients(server, 1);
  if (newcomer.empty()) return false;
  // Let the newcomer's global snapshot go first, so the update measured is the area's.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  probes.Clear();
  probes.SetRecording(true);
  const std::int64_t sentNs = bench::SteadyNs();
  newcomer[0]->JoinArea(AreaId(kSnapshotArea));
  // A snapshot too large to leave whole comes in parts: wait for every entity.
  const auto whole = static_cast<std::size_t>(config.snapshotEntities);
  const bool arrived = WaitUntil([&] { return newcomer[0]->AreaSnapshotEntities() >= whole; },
                                 std::chrono::seconds(60));
  probes.SetRecording(false);
  if (!arrived) {
    std::fprintf(stderr, "the newcomer's area snapshot did not arrive\n");
    return false;
  }
  const auto ticks = probes.Ticks();
  const auto durations = probes.SystemDurations();
  const auto names = probes.SystemNames();
  std::size_t snapshotSystem = 0;
  for (std::size_t s = 0; s < names.size(); ++s) {
    if (names[s].find("Snapshot") != std::string::npos) snapshotSystem = s;
  }
  std::size_t worst = 0;
  std::int64_t total = 0;
  for (std::size_t t = 0; t < ticks.size(); ++t) {
    if (durations[snapshotSystem][t] > durations[snapshotSystem][worst]) worst = t;
    total += durations[snapshotSystem][t];
  }
  std::printf("newcomer snapshot: an area of %d entities (+ its scope entity)\n",
              config.snapshotEntities);
  if (!ticks.empty()) {
    std::printf("  %-48s %10.2f ms\n", ("system \"" + names[snapshotSystem] + "\"").c_str(),
                static_cast<double>(durations[snapshotSystem][worst]) / 1e6);
    std::printf("  %-48s %10.2f ms\n", "the same system, all updates until the whole",
                static_cast<double>(total) / 1e6);
    std::printf("  %-48s %10.2f ms\n", "that whole ECS update, wall",
                static_cast<double>(ticks[worst].wallNs) / 1e6);
    std::printf("  %-48s %10llu\n", "that update's heap allocations",
                static_cast<unsigned long long>(ticks[worst].allocations));
  }
  std::printf("  %-48s %10zu bytes\n", "area snapshot size", newcomer[0]->AreaSnapshotBytes());
  std::printf("  %-48s %10zu\n", "messages it came in", newcomer[0]->AreaSnapshotParts());
  std::printf("  %-48s %10.2f ms\n", "join request to whole snapshot at the newcomer",
              static_cast<double>(newcomer[0]->AreaSnapshotAtNs() - sentNs) / 1e6);
  return true;
}

// The process's resident memory (server and clients), in MiB.
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Gives every entity of the owner a note of kNoteLength characters (reliable EcsDelta messages).
template <class Send>
void SendNotes(multiplayer::PlayerId owner, std::int32_t first, int entities, Send send) {
  const std::string note(kNoteLength, 'n');
  platform::io::ByteWriter w;
  auto start = [&] {
    w.Reset();
    w.WriteU8(static_cast<std::uint8_t>(multiplayer::RelayMessageCode::EcsDelta));
    w.WriteU8(kNoteComponent);
  };
  start();
  for (int i = 0; i < entities; ++i) {
    if (w.Length() + 6 + 1 + 2 + kNoteLength > kMaxClientMessage) {
      send(w);
      start();
    }
    NetworkId(owner, first + i).Write(w);
    w.WriteU8(1);
    w.WriteString(note);
  }
  send(w);
}

// The host's count of UDP datagrams dropped for a full receive buffer (0 when unreadable).
long long UdpReceiveBufferErrors() {
  std::ifstream snmp("/proc/net/snmp");
  std::string line, names;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::atoll(value.c_str());
    }
  }
  return 0;
}

// The moving world's runs. False when the world could not be built.
bool RunMovingWorld(const Config& config, Server& server, const bench::SyncProbes& probes) {
  auto creators = ConnectClients(server, kCreators);
  if (creators.size() != static_cast<std::size_t>(kCreators)) return false;
  const std::size_t before = server.EntityCount();
  for (auto& c : creators) {
    CreateEntities(c->Id(), c->NextSequence(), NetworkId{}, server.Monster(), kCreatorEntities,
                   kCreateRecordsPerMessage, [&](const platform::io::ByteWriter& w) {
                     c->Send(w, DeliveryMethod::ReliableOrdered);
                   });
  }
  const std::size_t world = before + static_cast<std::size_t>(kCreators * kCreatorEntities);
  if (!WaitUntil([&] { return server.EntityCount() >= world; })) return false;
  for (auto& c : creators) {
    SendNotes(c->Id(), c->NextSequence(), kCreatorEntities, [&](const platform::io::ByteWriter& w) {
      c->Send(w, DeliveryMethod::ReliableOrdered);
    });
  }
  // The notes have no acknowledgement of their own: give the relay time to apply them.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::atomic<bool> moving{true};
  std::thread mover([&] {
    platform::io::ByteWriter w;
    float step = 0;
    auto next = Clock::now();
    while (moving) {
      step += 1.0f;
      for (auto& c : creators) {
        SendMoves(
            c->Id(), c->NextSequence(), kMovedPerCreator, step, w,
            [&](const platform::io::ByteWriter& m) { c->Send(m, DeliveryMethod::Unreliable); });
      }
      next += kMovePeriod;
      std::this_thread::sleep_until(next);
    }
  });
  std::printf(
      "moving world: %d creators x %d global entities (%.0f MiB resident), each moving %d of "
      "its own every %lld ms (unreliable Transform deltas)\n",
      kCreators, kCreatorEntities, ResidentMiB(), kMovedPerCreator,
      static_cast<long long>(kMovePeriod.count()));
  bool ok = true;
  if (config.lateNewcomer) {
    const long long udpErrorsBefore = UdpReceiveBufferErrors();
    test_support::DelayedLink link(server.Port(), kNewcomerDelay);
    bench::StateView state;
    LoadClient newcomer(&state);
    const std::int64_t startNs = bench::SteadyNs();
    const double relayCpuBefore = bench::ThreadCpuSeconds(probes.RelayThreadId());
    newcomer.Connect(link.Port(), server.Ticket());
    const auto whole = static_cast<std::size_t>(kCreators * kCreatorEntities);
    // Entities that move once while the newcomer's snapshot is on its way, and never again.
    if (WaitUntil([&] {
          return newcomer.GlobalSnapshotEntities() > 0 || newcomer.DisconnectReason() >= 0;
        })) {
      for (auto& c : creators) {
        platform::io::ByteWriter w;
        w.WriteU8(static_cast<std::uint8_t>(multiplayer::RelayMessageCode::EcsDelta));
        w.WriteU8(kTransformComponent);
        for (int i = kOnceMovedFrom; i < kCreatorEntities; i += kOnceMovedStride) {
          NetworkId(c->Id(), c->NextSequence() + i).Write(w);
          w.WriteU8(kTransformBothFields);
          for (int k = 0; k < 4; ++k) w.WriteF32(4242.0f + static_cast<float>(i));
        }
        c->Send(w, DeliveryMethod::Unreliable);
      }
    }
    const bool arrived = WaitUntil(
        [&] {
          return newcomer.GlobalSnapshotEntities() >= whole || newcomer.DisconnectReason() >= 0;
        },
        std::chrono::seconds(120));
    const std::uint64_t deltasAtWhole = newcomer.DeltaMessages();
    const double relayCpuToWhole = bench::ThreadCpuSeconds(probes.RelayThreadId()) - relayCpuBefore;
    // Deltas keep coming after the whole: a few seconds of them.
    if (arrived && newcomer.DisconnectReason() < 0)
      std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto seconds = [&](std::int64_t ns) { return static_cast<double>(ns - startNs) / 1e9; };
    std::printf("late newcomer (its datagrams reach the relay %lld ms late):\n",
                static_cast<long long>(kNewcomerDelay.count()));
    std::printf("  %-48s %10zu of %zu\n", "global snapshot entities received",
                newcomer.GlobalSnapshotEntities(), whole);
    if (newcomer.GlobalSnapshotEntities() >= whole)
      std::printf("  %-48s %10.2f s\n", "connect to whole global snapshot",
                  seconds(newcomer.GlobalSnapshotAtNs()));
    std::printf("  %-48s %10.2f s\n", "relay thread CPU until whole", relayCpuToWhole);
    std::printf("  %-48s %10llu\n", "EcsDelta messages received until then",
                static_cast<unsigned long long>(deltasAtWhole));
    std::printf("  %-48s %10llu\n", "EcsDelta messages received in all",
                static_cast<unsigned long long>(newcomer.DeltaMessages()));
    if (newcomer.DisconnectReason() >= 0) {
      std::printf("  %-48s reason %d at %.2f s\n", "ended", newcomer.DisconnectReason(),
                  seconds(newcomer.DisconnectedAtNs()));
    } else {
      std::printf("  %-48s %10s\n", "ended", "no");
    }
    ok = arrived;
    if (arrived && newcomer.DisconnectReason() < 0 && config.silentPlayers == 0) {
      moving = false;
      mover.join();
      std::vector<NetworkId> ids;
      std::vector<NetworkId> once;
      for (auto& c : creators) {
        for (int i = 0; i < kCreatorEntities; ++i) ids.emplace_back(c->Id(), c->NextSequence() + i);
        for (int i = kOnceMovedFrom; i < kCreatorEntities; i += kOnceMovedStride) {
          once.emplace_back(c->Id(), c->NextSequence() + i);
        }
      }
      const auto stopped = Clock::now();
      std::size_t differing = 0;
      WaitUntil(
          [&] {
            differing = state.Differing(server.Transforms(ids));
            if (differing == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return false;
          },
          std::chrono::seconds(15));
      std::printf("  %-48s %10zu of %zu (%.1f s after the world stopped)\n",
                  "entities whose final transform differs there", differing, ids.size(),
                  std::chrono::duration<double>(Clock::now() - stopped).count());
      std::printf("  %-48s %10zu of %zu\n", "  of those moved once during its snapshot",
                  state.Differing(server.Transforms(once)), once.size());
      // The last unreliable moves of those that kept moving may be lost like any datagram
      // (a loaded machine's receive buffers overflow): the kernel's count tells.
      std::printf("  %-48s %10lld\n", "UDP receive buffer errors during the run",
                  UdpReceiveBufferErrors() - udpErrorsBefore);
    }
  }
  if (config.silentPlayers > 0) {
    const auto n = static_cast<std::size_t>(config.silentPlayers);
    bench::LightClients silent(
        server.Port(), n, [](std::size_t, std::span<const std::uint8_t>) {}, 2);
    if (!silent.Start()) {
      moving = false;
      mover.join();
      return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
      silent.SetAcknowledging(i, false);
      platform::io::ByteWriter data;
      multiplayer::RelayConnectionOptions options;
      options.ticket = server.Ticket();
      options.Write(data);
      silent.Connect(i, data.Data());
    }
    const auto connected = [&] {
      std::size_t count = 0;
      for (std::size_t i = 0; i < n; ++i) count += silent.IsConnected(i) ? 1 : 0;
      return count;
    };
    WaitUntil([&] { return connected() == n; }, std::chrono::seconds(30));
    const std::size_t admitted = connected();
    std::printf("%zu players that never acknowledge (%zu admitted), resident MiB each second:\n ",
                n, admitted);
    double peak = 0;
    for (int tenth = 1; tenth <= 10 * config.seconds; ++tenth) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double rss = ResidentMiB();
      peak = std::max(peak, rss);
      if (tenth % 10 == 0) {
        std::printf(" %.0f", rss);
        std::fflush(stdout);
      }
      if (rss > kResidentCapMiB) {
        // The machine is shared: a server that holds without bound is stopped here, at once.
        std::printf(
            "\n  passed %.0f MiB resident at %.1f s with %zu of %zu still connected: stopped\n",
            kResidentCapMiB, tenth / 10.0, connected(), admitted);
        std::fflush(stdout);
        std::_Exit(3);
      }
    }
    std::printf("\n  %-48s %10.0f MiB\n", "peak resident", peak);
    std::printf("  %-48s %10zu of %zu\n", "still connected at the end", connected(), admitted);
    silent.Stop();
  }
  moving = false;
  if (mover.joinable()) mover.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!ParseArgs(argc, argv, config)) {
    std::fprintf(stderr,
                 "usage: %s [--areas K] [--per-area M] [--entities E] [--seconds S] "
                 "[--warmup S] [--snapshot-entities N] [--light-clients 1] [--late-newcomer 1] "
                 "[--silent-players N]\n  (at most %d players)\n",
                 argv[0], kMaxPlayers);
    return 2;
  }
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  bench::SyncProbes probes;
  Server server(probes);
  if (server.Port() == 0) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  std::printf(
      "machine: %u hardware threads, shared with other work; clients run in the same "
      "process (%s)\n",
      std::thread::hardware_concurrency(),
      config.lightClients ? "light clients on one thread" : "one transport client per player");
  if (config.lateNewcomer || config.silentPlayers > 0) {
    if (!RunMovingWorld(config, server, probes)) {
      std::fprintf(stderr, "the moving world's run failed\n");
      return 1;
    }
    return 0;
  }
  if (!RunDeltaLoad(config, server, probes)) return 1;
  if (config.snapshotEntities > 0 && !RunNewcomerSnapshot(config, server, probes)) {
    std::fprintf(stderr, "newcomer snapshot phase failed\n");
    return 1;
  }
  return 0;
}
