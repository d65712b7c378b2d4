// Relay load: K areas of M players, each sending AreaOthers events with 32-byte payloads at a
// fixed rate over loopback UDP. The clients run in a child process forked before the server
// starts, so the server's CPU time and memory are its own; --baseline runs the same load
// against the bare transport, --light-clients drives the players from one epoll thread. Prints
// relayed messages per second, the added latency from send to receipt (p50, p99), server CPU and
// memory per connected player. --flooders K adds K peers that each flood an area of their own
// with 4-byte events just under the server's per-peer inbound limit, and a late player that
// connects once the flood runs; it prints whether that player connects in time and how fast its
// events are relayed. --busy N starts N busy processes on the server's cores for the measured
// window, --connect-busy S one taking S % of the relay thread's core while the players connect;
// --send-thread 0 has the relay thread make the send calls itself, 2 hands every batch to the
// transport's sender thread (1, the default: only while the relay thread is behind).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AreaLoadClients.h"
#include "BaselineServer.h"
#include "BusyNeighbour.h"
#include "EchoLoad.h"
#include "IntFlags.h"
#include "LatencyBound.h"
#include "PingEcho.h"
#include "RelayUnderTest.h"
#include "ThreadCpu.h"
#include "UdpSocketTable.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/ServerEventHeader.h"
#include "platform/host/SingleThreadContext.h"
#include "platform/host/WorkerPool.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/ConsoleSink.h"
#include "platform/logging/Logger.h"
#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/PeerManager.h"
#include "relay/server/RelayServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using multiplayer::PlayerId;

constexpr int kMaxPlayers = 4096;
constexpr std::size_t kThreadsShown = 4;
constexpr int kMaxSeconds = 600;
constexpr int kMaxRounds = 20;
// The chosen send calls against the relay thread's own: CPU per relayed message, datagrams per
// message and the latency-bound rows at most this much worse.
constexpr double kInlineTargetRatio = 1.05;
constexpr int kMaxClientThreads = 64;
// The first figure the relay must reach.
constexpr int kTargetPlayers = 1000;
constexpr std::int64_t kTargetP99Us = 10'000;
// Beside flooders: the late player connects within this and its events are relayed with a p99
// under the second.
constexpr double kFloodTargetConnectSeconds = 0.5;
constexpr std::int64_t kFloodTargetP99Us = 50'000;
constexpr int kMaxFlooders = 1000;
// The connect storm up to the cap: every player connected and in its area within this time.
constexpr int kStormPlayers = 4000;
constexpr double kStormSeconds = 10.0;
// The echo load: relay at least this share of the bare transport's echoes per second while the
// relay thread stays below kEchoBusyShare of a core, and no reliable packet deferred.
constexpr int kMaxEchoClients = 1000;
constexpr int kMaxEchoWindow = 4096;
constexpr double kEchoTargetRatio = 0.9;
constexpr double kEchoBusyShare = 0.9;
// Every player at once (no connect window), as at a full server's restart: the same bound from
// the first request until the last player is in its area.
constexpr double kRestartSeconds = 6.0;
// Reliable packets the players received twice, at most this share of all (light clients).
constexpr double kRestartDuplicateShare = 0.05;
// The peer cap, every player in the same tick: the relay thread at most this busy, this share
// of the events relayed, and this p99.
constexpr int kCapPlayers = 4096;
constexpr double kCapBusyShare = 0.70;
constexpr double kCapRelayedShare = 0.999;
constexpr std::int64_t kCapP99Us = 50'000;
constexpr int kMaxBusy = 16;

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The kernel's count of datagrams dropped at the server's UDP sockets, this process's bound to
// `port` (their receive buffers were full); -1 when it holds no such socket.
long long SocketDrops(std::uint16_t port) {
  long long drops = -1;
  for (const auto& socket : bench::ProcessUdpSockets(getpid())) {
    if (socket.localPort != port) continue;
    drops = std::max(drops, 0LL) + static_cast<long long>(socket.drops);
  }
  return drops;
}

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Pins this process to `count` CPUs of its allowed set, from the first (first = true) or
// from the last; false when the set has no more than `count` CPUs.
bool PinTo(int count, bool first) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (static_cast<int>(cpus.size()) <= count) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  if (first) {
    for (int i = 0; i < count; ++i) CPU_SET(cpus[static_cast<std::size_t>(i)], &chosen);
  } else {
    for (std::size_t i = static_cast<std::size_t>(count); i < cpus.size(); ++i)
      CPU_SET(cpus[i], &chosen);
  }
  return sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

// --compare 1: the baseline, then the relay, in one run, with the ratio of their p99.
bool compare = false;
// --ping-echo N: N clients, --window W echo RPCs in flight each (--reliable 1: pairs
// exchanging ReliableOrdered area events), bare transport then relay; N = W = 1 unreliable
// is the latency comparison. --echo-matrix 1 runs the echo targets' every row.
int pingEcho = 0;
int echoWindow = 1;
bool echoReliable = false;
bool echoMatrix = false;
// --busy N: N processes spinning on the server's cores for the measured window, a machine's
// other work competing with the relay for its cores.
int busy = 0;
// --connect-busy S: a competing process runs S % of each 4 ms on the core of the server's
// busiest thread while the players connect and join (until the measured window), as on a
// machine with other work on it during a restart.
int connectBusy = 0;
// --send-thread 0: the relay thread makes the kernel's send calls itself; 1: the transport's
// sender thread makes them while the relay thread is behind; 2: the sender thread makes them all.
int sendThreadFlag = 1;
// --vs-inline N: N rounds of the relay with the chosen send calls and with the relay thread
// making them itself, alternately, and the ratios between them.
int vsInline = 0;
// --latency-bound N: N rounds of the latency-bound rows (LatencyBound.h).
int latencyBound = 0;
platform::transport::SendThreadUse sendThread = platform::transport::SendThreadUse::WhileBehind;
cpu_set_t originalCpus;

// Processes that each spin on the calling process's cores until they are ended.
class BusyProcesses {
 public:
  // Forked before the server is built (so that they share none of its memory: a fork of the
  // loaded server would have its threads copy every page they write afterwards, a stall no
  // competing process causes), each waiting until Start().
  explicit BusyProcesses(int count) {
    if (count <= 0 || pipe(go_) != 0) return;
    for (int i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        close(go_[1]);
        char byte = 0;
        if (read(go_[0], &byte, 1) != 1) _exit(0);
        volatile std::uint64_t spin = 0;
        for (;;) spin = spin + 1;
      }
      if (child > 0) children_.push_back(child);
    }
    close(go_[0]);
  }
  ~BusyProcesses() {
    for (const pid_t child : children_) kill(child, SIGKILL);
    for (const pid_t child : children_) waitpid(child, nullptr, 0);
    if (go_[1] >= 0) close(go_[1]);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

  // Every process starts spinning on the server's cores.
  void Start() {
    const std::vector<char> bytes(children_.size(), 1);
    if (!bytes.empty()) bench::WriteAll(go_[1], bytes.data(), bytes.size());
  }

 private:
  std::vector<pid_t> children_;
  int go_[2] = {-1, -1};
};

// What one run's target check needs.
struct RunFigures {
  bool ok = false;
  int joined = 0;
  long long p50Us = -1;
  long long p99Us = -1;
  double kibPerPlayer = 0;
  // Over the measured window: whole-server CPU per relayed message (us), relayed messages per
  // datagram the server sent, the relay thread's busy share, the share of events relayed.
  double cpuPerMessageUs = 0;
  double messagesPerDatagram = 0;
  double relayBusy = 0;
  double relayedShare = 0;
};

bool ParseArgs(int argc, char** argv, bench::AreaLoadConfig& config) {
  const bench::IntFlag flags[] = {
      {"--areas", bench::Store(config.areas)},
      {"--per-area", bench::Store(config.perArea)},
      {"--rate", bench::Store(config.rate)},
      {"--seconds", bench::Store(config.seconds, kMaxSeconds)},
      {"--warmup", bench::Store(config.warmup, kMaxSeconds), true},
      {"--server-cores", bench::Store(config.serverCores), true},
      {"--baseline", bench::StoreOn(config.baseline), true},
      {"--compare", bench::StoreOn(compare), true},
      {"--ping-echo", bench::Store(pingEcho, kMaxEchoClients), true},
      {"--window", bench::Store(echoWindow, kMaxEchoWindow)},
      {"--reliable", bench::StoreOn(echoReliable), true},
      {"--echo-matrix", bench::StoreOn(echoMatrix), true},
      {"--light-clients", bench::StoreOn(config.lightClients), true},
      {"--client-threads", bench::Store(config.clientThreads, kMaxClientThreads)},
      {"--spread", bench::StoreOn(config.spread), true},
      {"--flooders", bench::Store(config.flooders, kMaxFlooders), true},
      {"--flood-rate", bench::Store(config.floodRate)},
      {"--connect-window", bench::Store(config.connectWindow, kMaxPlayers), true},
      {"--busy", bench::Store(busy, kMaxBusy), true},
      {"--connect-busy", bench::Store(connectBusy, 100), true},
      {"--send-thread", bench::Store(sendThreadFlag, 2), true},
      {"--vs-inline", bench::Store(vsInline, kMaxRounds), true},
      {"--latency-bound", bench::Store(latencyBound, kMaxRounds), true},
  };
  if (!bench::ParseIntFlags(argc, argv, flags)) return false;
  sendThread = static_cast<platform::transport::SendThreadUse>(sendThreadFlag);
  return config.areas * config.perArea <= kMaxPlayers && config.areas + config.flooders < 65535 &&
         (config.flooders == 0 || config.lightClients);
}

int RunOnce(const bench::AreaLoadConfig& config, RunFigures& figures) {
  // A run before this one pinned this process: the next fork starts from the whole set.
  sched_setaffinity(0, sizeof originalCpus, &originalCpus);
  const int players = config.areas * config.perArea;

  // Tickets are made before the fork, so both sides know them.
  relay::ConnectionTicketStore tickets;
  std::vector<multiplayer::ConnectionTicket> issued;
  for (int i = 0; i < players + bench::ExtraClients(config); ++i)
    issued.push_back(tickets.Issue(platform::io::Guid::NewGuid()));

  int toChild[2];
  int toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (config.serverCores > 0) PinTo(config.serverCores, false);
    std::uint16_t port = 0;
    if (!ReadAll(toChild[0], &port, sizeof port)) _exit(1);
    const bench::AreaLoadReport report =
        bench::RunAreaLoadClients(config, port, issued, toParent[1]);
    bench::WriteAll(toParent[1], &report, sizeof report);
    _exit(0);
  }
  // Only the child writes to this end and reads the other: a child that dies ends the reads.
  close(toParent[1]);
  close(toChild[0]);
  const bool pinned = config.serverCores > 0 && PinTo(config.serverCores, true);
  // Forked from the pinned process before the server exists: they spin on its cores.
  std::unique_ptr<BusyProcesses> competing;
  if (busy > 0) competing = std::make_unique<BusyProcesses>(busy);

  std::unique_ptr<bench::RelayUnderTest> relayServer;
  std::unique_ptr<bench::BaselineServer> baseline;
  if (config.baseline) {
    baseline = std::make_unique<bench::BaselineServer>();
    if (!baseline->Start()) return 1;
  } else {
    relayServer = std::make_unique<bench::RelayUnderTest>(tickets, sendThread);
  }
  const long rssIdle = RssKb();
  // The thread the figures name first: the relay thread, or the baseline's serving thread.
  const pid_t relayThreadId = relayServer ? relayServer->RelayThreadId() : baseline->ThreadId();
  const pid_t senderThreadId = relayServer ? relayServer->SenderThreadId() : 0;
  const char* const firstLabel = relayServer ? "relay" : "baseline";
  const std::uint16_t port = relayServer ? relayServer->Port() : baseline->LocalPort();
  const double setupCpuBefore = bench::ThreadCpuSeconds(relayThreadId);
  std::unique_ptr<bench::BusyNeighbour> connectCompeting;
  if (connectBusy > 0)
    connectCompeting = std::make_unique<bench::BusyNeighbour>(getpid(), connectBusy);
  bench::WriteAll(toChild[1], &port, sizeof port);

  char go = 0;
  const bool started = ReadAll(toParent[0], &go, 1);
  connectCompeting.reset();
  if (started && competing) competing->Start();
  // What connecting and joining every player cost the relay thread (with the warm-up's events),
  // which a loaded machine stretches in time but not in CPU.
  const double setupCpu = bench::ThreadCpuSeconds(relayThreadId) - setupCpuBefore;
  const double cpuBefore = bench::ProcessCpuSeconds();
  const double relayCpuBefore = bench::ThreadCpuSeconds(relayThreadId);
  const double relayWaitBefore = bench::ThreadWaitSeconds(relayThreadId);
  const double senderCpuBefore = senderThreadId ? bench::ThreadCpuSeconds(senderThreadId) : 0;
  const auto threadsBefore = bench::AllThreadsCpu();
  const long rssLoaded = RssKb();
  const long long socketDropsBefore = SocketDrops(port);
  const auto countersBefore =
      relayServer ? relayServer->Counters() : platform::transport::TransportStatistics{};
  const auto windowStart = Clock::now();
  char ended = 0;
  const bool stopped = started && ReadAll(toParent[0], &ended, 1);
  // The server's own window: from the first measured event to the last one sent.
  const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const double cpu = bench::ProcessCpuSeconds() - cpuBefore;
  const double relayCpu = bench::ThreadCpuSeconds(relayThreadId) - relayCpuBefore;
  const double relayWait = bench::ThreadWaitSeconds(relayThreadId) - relayWaitBefore;
  const double senderCpu =
      senderThreadId ? bench::ThreadCpuSeconds(senderThreadId) - senderCpuBefore : 0;
  competing.reset();
  const auto threads = bench::ThreadsCpuSince(threadsBefore, bench::AllThreadsCpu());
  bench::AreaLoadReport report;
  const bool got = stopped && ReadAll(toParent[0], &report, sizeof report);
  waitpid(child, nullptr, 0);
  close(toParent[0]);
  close(toChild[1]);
  const auto counters =
      relayServer ? relayServer->Counters() : platform::transport::TransportStatistics{};
  const int endedByRelay = relayServer ? relayServer->Disconnected() : 0;
  const long long socketDrops = SocketDrops(port);
  const long rssAfter = RssKb();
  if (relayServer) relayServer->Stop();
  if (baseline) baseline->Stop();
  if (!got) {
    std::fprintf(stderr, "client process failed\n");
    return 1;
  }
  const double expected = static_cast<double>(report.sent) * (config.perArea - 1);
  const double perSecond = static_cast<double>(report.received) / report.seconds;
  std::printf(
      "%s area load: %d areas x %d players, %d events/s each (32-byte AreaOthers), "
      "%.1f s measured after %d s warm-up\n",
      config.baseline ? "baseline (transport only, no relay)" : "relay", config.areas,
      config.perArea, config.rate, report.seconds, config.warmup);
  std::printf("clients: %s, %d sending threads\n",
              config.lightClients ? "light clients on as many epoll threads"
                                  : "one transport client (two threads) per player",
              config.clientThreads);
  std::printf("schedule: %s\n", config.spread ? "each player at its own phase of the period"
                                              : "every player in the same tick");
  std::printf("server pinned to %s; %u hardware threads on this machine\n",
              pinned ? (std::to_string(config.serverCores) + " cores").c_str() : "no cores",
              std::thread::hardware_concurrency());
  if (relayServer) {
    std::printf("send calls: %s; %d busy processes on the server's cores while measured\n",
                sendThread == platform::transport::SendThreadUse::Off ? "on the relay thread"
                : sendThread == platform::transport::SendThreadUse::Always
                    ? "on the transport's sender thread"
                    : "on the relay thread, on the sender thread while the relay thread is behind",
                busy);
  }
  std::printf("connect: %s\n", config.connectWindow > 0
                                   ? (std::to_string(config.connectWindow) +
                                      " players at a time, each handshake letting the next start")
                                         .c_str()
                                   : "every player at once, no window");
  if (connectBusy > 0) {
    std::printf(
        "a competing process runs %d %% of the core of the server's busiest thread "
        "while they connect\n",
        connectBusy);
  }
  std::printf("%-34s %12d\n", "players connected", report.connected);
  std::printf("%-34s %12.1f\n", "seconds to connect them", report.connectSeconds);
  std::printf("%-34s %12d\n", "players in areas", report.joined);
  std::printf("%-34s %12.1f\n", "seconds until all were in areas", report.joinSeconds);
  std::printf("%-34s %12.2f\n", "relay thread CPU s until measured", setupCpu);
  if (relayServer) {
    std::printf("%-34s %12d\n", "connections the relay saw end", endedByRelay);
  }
  std::printf("%-34s %12llu of %llu (%.2f%%)\n", "connect notices delivered",
              static_cast<unsigned long long>(report.noticesDelivered),
              static_cast<unsigned long long>(report.noticesOwed),
              report.noticesOwed > 0 ? 100.0 * static_cast<double>(report.noticesDelivered) /
                                           static_cast<double>(report.noticesOwed)
                                     : 100.0);
  std::printf("%-34s %12llu of %llu (%.2f%%)\n", "reliable packets received twice",
              static_cast<unsigned long long>(report.duplicatesReceived),
              static_cast<unsigned long long>(report.reliableReceived),
              100.0 * static_cast<double>(report.duplicatesReceived) /
                  static_cast<double>(std::max<std::uint64_t>(1, report.reliableReceived)));
  std::printf("%-34s %12llu\n", "events sent", static_cast<unsigned long long>(report.sent));
  std::printf("%-34s %12llu (%.2f%% of %.0f)\n", "events relayed and received",
              static_cast<unsigned long long>(report.received),
              expected > 0 ? 100.0 * static_cast<double>(report.received) / expected : 0.0,
              expected);
  std::printf("%-34s %12.0f\n", "relayed messages per second", perSecond);
  std::printf("%-34s %12lld\n", "added latency p50 (us)", static_cast<long long>(report.p50Us));
  std::printf("%-34s %12lld\n", "added latency p99 (us)", static_cast<long long>(report.p99Us));
  std::printf("%-34s %12lld\n", "added latency p99.9 (us)", static_cast<long long>(report.p999Us));
  std::printf("%-34s %12lld (%llu beyond 200 ms)\n", "added latency max (us)",
              static_cast<long long>(report.maxUs), static_cast<unsigned long long>(report.late));
  std::printf("%-34s %11.1f%%\n", "server CPU (% of one core)", 100.0 * cpu / window);
  std::printf("%-34s %11.1f%%\n", "  of which the relay thread", 100.0 * relayCpu / window);
  std::printf("%-34s %11.1f%%\n", "  relay thread waiting for a core", 100.0 * relayWait / window);
  if (senderThreadId) {
    std::printf("%-34s %11.1f%%\n", "  the transport's sender thread", 100.0 * senderCpu / window);
    std::printf("%-34s %12llu handed, %llu waits for a full queue, %llu flushes held back\n",
                "sender batches", static_cast<unsigned long long>(counters.sendBatchesHanded),
                static_cast<unsigned long long>(counters.sendQueueFullWaits),
                static_cast<unsigned long long>(counters.sendFlushesHeldBack));
  }
  std::printf("%-34s", "  busiest server threads");
  for (std::size_t i = 0; i < threads.size() && i < kThreadsShown; ++i) {
    const pid_t tid = threads[i].first;
    std::printf(" %s %.0f%%",
                tid == relayThreadId                ? firstLabel
                : tid == senderThreadId && tid != 0 ? "sender"
                                                    : "other",
                100.0 * threads[i].second / window);
  }
  std::printf("\n");
  std::printf("%-34s %11.1f%%\n", "client process CPU (% of one core)",
              100.0 * report.clientCpuSeconds / report.seconds);
  std::printf("%-34s %11.1f%%\n", "  its busiest thread",
              100.0 * report.busiestClientThreadCpuSeconds / report.seconds);
  if (config.flooders > 0) {
    std::printf("%-34s %12d of %d, %d events/s each (%.0f sent per second)\n", "flooders in areas",
                report.floodersJoined, config.flooders, config.floodRate,
                static_cast<double>(report.floodSent) / report.seconds);
    std::printf("%-34s %12.3f\n", "late player: seconds to connect", report.newcomerConnectSeconds);
    std::printf("%-34s %12.3f\n", "late player: seconds to join", report.newcomerJoinSeconds);
    const double newcomerExpected = static_cast<double>(report.newcomerSent) * config.perArea;
    std::printf("%-34s %12llu (%.2f%% of %.0f)\n", "late player: events relayed",
                static_cast<unsigned long long>(report.newcomerReceived),
                newcomerExpected > 0
                    ? 100.0 * static_cast<double>(report.newcomerReceived) / newcomerExpected
                    : 0.0,
                newcomerExpected);
    std::printf("%-34s %12lld / %lld\n", "late player: latency p50 / p99 (us)",
                static_cast<long long>(report.newcomerP50Us),
                static_cast<long long>(report.newcomerP99Us));
    std::printf("%-34s %12llu dropped, %llu reliable deferred, enforced %llu slices\n",
                "relay's inbound share",
                static_cast<unsigned long long>(counters.messagesDroppedForShare),
                static_cast<unsigned long long>(counters.reliableDeferredForShare),
                static_cast<unsigned long long>(counters.shareEnforcedSlices));
    const bool met = report.newcomerConnectSeconds >= 0 &&
                     report.newcomerConnectSeconds <= kFloodTargetConnectSeconds &&
                     report.newcomerReceived > 0 && report.newcomerP99Us >= 0 &&
                     report.newcomerP99Us < kFloodTargetP99Us && report.joined == players;
    std::printf(
        "target (%d flooders: a late player connects within %.1f s, its events relayed with "
        "p99 < %lld ms): %s\n",
        config.flooders, kFloodTargetConnectSeconds,
        static_cast<long long>(kFloodTargetP99Us / 1000), met ? "met" : "not met");
  }
  if (relayServer) {
    // Where events that never arrived went: the relay's own drops (over a peer's queued or
    // inbound budget, for the endpoint's share) and the kernel's at the relay's socket.
    std::printf("%-34s %12llu over queued budget, %llu over inbound budget, %llu for the share\n",
                "relay's unreliable drops",
                static_cast<unsigned long long>(counters.sendsOverBudget),
                static_cast<unsigned long long>(counters.messagesDropped),
                static_cast<unsigned long long>(counters.messagesDroppedForShare));
    std::printf("%-34s %12lld (%lld in the measured window)\n", "datagrams its socket dropped",
                socketDrops, socketDrops - socketDropsBefore);
  }
  std::printf("%-34s %12.2f\n", "server CPU per relayed msg (us)",
              report.received > 0 ? 1e6 * cpu / static_cast<double>(report.received) : 0.0);
  // Every datagram the relay sent in the window (events, acks, pings), as the kernel sees them.
  const double datagrams = static_cast<double>(counters.packetsSent - countersBefore.packetsSent);
  if (relayServer) {
    std::printf("%-34s %12.0f (%.2f relayed msgs each)\n", "datagrams sent per second",
                datagrams / window,
                datagrams > 0 ? static_cast<double>(report.received) / datagrams : 0.0);
  }
  // CPU time, not wall time: comparable between runs on a loaded machine, where the share of
  // the window the relay thread got a core for is not.
  std::printf("%-34s %12.2f\n", "relay thread CPU per relayed msg (us)",
              report.received > 0 ? 1e6 * relayCpu / static_cast<double>(report.received) : 0.0);
  std::printf("%-34s %11.3f%%\n", "server CPU per player (% core)",
              report.joined > 0 ? 100.0 * cpu / window / report.joined : 0.0);
  std::printf(
      "%-34s %12.1f\n", "server memory per player (KiB)",
      report.connected > 0 ? static_cast<double>(rssLoaded - rssIdle) / report.connected : 0.0);
  figures.ok = report.joined == players;
  figures.joined = report.joined;
  figures.cpuPerMessageUs =
      report.received > 0 ? 1e6 * cpu / static_cast<double>(report.received) : 0.0;
  figures.messagesPerDatagram =
      datagrams > 0 ? static_cast<double>(report.received) / datagrams : 0.0;
  figures.relayBusy = relayCpu / window;
  figures.relayedShare = expected > 0 ? static_cast<double>(report.received) / expected : 0.0;
  figures.p50Us = report.p50Us;
  figures.p99Us = report.p99Us;
  figures.kibPerPlayer =
      report.connected > 0 ? static_cast<double>(rssLoaded - rssIdle) / report.connected : 0.0;
  if (!config.baseline && players == kStormPlayers && config.perArea == 8) {
    const bool met = report.joined == players && report.joinSeconds <= kStormSeconds &&
                     report.noticesDelivered == report.noticesOwed &&
                     report.received == static_cast<std::uint64_t>(expected);
    std::printf(
        "target (4000 players connected and in areas within 10 s, every notice delivered, then "
        "100.00%% of events relayed): %s\n",
        met ? "met" : "not met");
  }
  if (!config.baseline && config.connectWindow == 0) {
    std::printf("%-34s %12ld\n", "server resident memory after (KiB)", rssAfter);
    const bool met = report.connected == players && report.joined == players &&
                     report.joinSeconds <= kRestartSeconds &&
                     report.noticesDelivered == report.noticesOwed && endedByRelay == 0 &&
                     static_cast<double>(report.duplicatesReceived) <=
                         kRestartDuplicateShare * static_cast<double>(report.reliableReceived);
    std::printf(
        "target (%d players at once: all connected, handshaken and in areas within %.0f s of "
        "the first request, every notice delivered, no connection ended, at most %.0f%% of the "
        "reliable packets received twice): %s\n",
        players, kRestartSeconds, kRestartDuplicateShare * 100, met ? "met" : "not met");
    // The events are Unreliable: those the relay's socket dropped while the burst's notices
    // were still leaving are gone by design, so this is a figure of its own, not the target's.
    const bool allEvents = report.received == static_cast<std::uint64_t>(expected);
    std::printf("after the burst (every event of the window relayed): %s\n",
                allEvents ? "met" : "not met");
  }
  if (!config.baseline && players == kCapPlayers && config.perArea == 8 && config.rate == 30 &&
      !config.spread && config.flooders == 0) {
    const double busyShare = relayCpu / window;
    const double relayedShare =
        expected > 0 ? static_cast<double>(report.received) / expected : 0.0;
    const bool met = report.joined == players && busyShare <= kCapBusyShare &&
                     relayedShare >= kCapRelayedShare && report.p99Us >= 0 &&
                     report.p99Us <= kCapP99Us;
    std::printf(
        "Target: (%d players, 512 areas of 8, 30 events/s, same tick%s: relay thread at most "
        "%.0f%% busy (%.1f%%), at least %.1f%% of events relayed (%.2f%%), p99 <= %lld ms "
        "(%.1f ms)): %s\n",
        players, busy > 0 ? ", busy processes on its cores" : "", 100.0 * kCapBusyShare,
        100.0 * busyShare, 100.0 * kCapRelayedShare, 100.0 * relayedShare,
        static_cast<long long>(kCapP99Us / 1000), static_cast<double>(report.p99Us) / 1000.0,
        met ? "met" : "not met");
  }
  if (!config.baseline && players == kTargetPlayers && config.perArea == 8 && config.rate == 30) {
    const bool met = report.joined == players && report.p99Us >= 0 && report.p99Us < kTargetP99Us;
    std::printf("target (1000 players, 125 areas of 8, 30 events/s, p99 < 10 ms): %s\n",
                met ? "met" : "not met");
  }
  return 0;
}

// The relay's echo RPC against the bare transport's, one client with one echo in flight.
int RunPingEchoPair() {
  constexpr double kSeconds = 3.0;
  bench::PingEchoResult bare;
  {
    bench::BaselineServer baseline;
    if (!baseline.Start()) return 1;
    bare = bench::RunPingEcho(baseline.LocalPort(), {}, kSeconds);
  }
  bench::PingEchoResult relayed;
  {
    relay::ConnectionTicketStore tickets;
    platform::io::ByteWriter data;
    multiplayer::RelayConnectionOptions options;
    options.ticket = tickets.Issue(platform::io::Guid::NewGuid());
    options.Write(data);
    bench::RelayUnderTest server(tickets, sendThread);
    relayed = bench::RunPingEcho(server.Port(), data.Data(), kSeconds);
  }
  std::printf("ping echo (one client, one RPC %u in flight, %.0f s each)\n",
              static_cast<unsigned>(bench::kPingEchoCode), kSeconds);
  std::printf("%-34s %8d echoes, p50 %8.1f us, p99 %8.1f us\n", "bare transport", bare.samples,
              bare.p50Us, bare.p99Us);
  std::printf("%-34s %8d echoes, p50 %8.1f us, p99 %8.1f us\n", "relay", relayed.samples,
              relayed.p50Us, relayed.p99Us);
  const double ratio = bare.p50Us > 0 ? relayed.p50Us / bare.p50Us : 0.0;
  const bool met = bare.samples > 0 && relayed.samples > 0 && ratio <= 2.0;
  std::printf("target (relay p50 <= 2x the bare transport's p50): ratio %.2f, %s\n", ratio,
              met ? "met" : "not met");
  return met || bare.samples > 0 ? 0 : 1;
}

// One row of the echo load: the bare transport, then the relay, in one run.
struct EchoRow {
  bool ok = false;
  bool met = false;
  double bare = 0;
  double relayed = 0;
  double relayCpu = 0;
  double relayWait = 0;
  double bareCpu = 0;
  platform::transport::TransportStatistics counters;
};

EchoRow RunEchoPair(const bench::AreaLoadConfig& area, int clients, int window, bool reliable) {
  bench::EchoLoadConfig config;
  config.clients = reliable ? (clients + 1) / 2 * 2 : clients;
  config.window = window;
  config.reliable = reliable;
  config.seconds = area.seconds;
  config.warmupSeconds = area.warmup;
  config.threads = area.clientThreads;
  EchoRow row;
  // The shares of the measured window in which `tid` ran and in which it waited for a core.
  const auto measure = [](pid_t tid, double& share, double& waiting) {
    struct Start {
      double cpu = 0;
      double wait = 0;
      Clock::time_point at;
    };
    auto start = std::make_shared<Start>();
    return [tid, &share, &waiting, start](bool begin) {
      if (begin) {
        *start = {bench::ThreadCpuSeconds(tid), bench::ThreadWaitSeconds(tid), Clock::now()};
        return;
      }
      const double wall = std::chrono::duration<double>(Clock::now() - start->at).count();
      share = wall > 0 ? (bench::ThreadCpuSeconds(tid) - start->cpu) / wall : 0;
      waiting = wall > 0 ? (bench::ThreadWaitSeconds(tid) - start->wait) / wall : 0;
    };
  };
  double bareWait = 0;
  bench::EchoLoadResult bare;
  {
    bench::BaselineServer baseline;
    if (!baseline.Start()) return row;
    bare = bench::RunEchoLoad(
        baseline.LocalPort(), config, [](int) { return std::vector<std::uint8_t>{}; },
        measure(baseline.ThreadId(), row.bareCpu, bareWait));
  }
  bench::EchoLoadResult relayed;
  {
    relay::ConnectionTicketStore tickets;
    std::vector<std::vector<std::uint8_t>> data;
    for (int i = 0; i < config.clients; ++i) {
      platform::io::ByteWriter writer;
      multiplayer::RelayConnectionOptions options;
      options.ticket = tickets.Issue(platform::io::Guid::NewGuid());
      options.Write(writer);
      data.emplace_back(writer.Data().begin(), writer.Data().end());
    }
    bench::RelayUnderTest server(tickets, sendThread);
    relayed = bench::RunEchoLoad(
        server.Port(), config, [&data](int i) { return data[static_cast<std::size_t>(i)]; },
        measure(server.RelayThreadId(), row.relayCpu, row.relayWait));
    row.counters = server.Counters();
  }
  row.bare = bare.seconds > 0 ? static_cast<double>(bare.received) / bare.seconds : 0;
  row.relayed = relayed.seconds > 0 ? static_cast<double>(relayed.received) / relayed.seconds : 0;
  row.ok = bare.greeted == config.clients && relayed.greeted == config.clients &&
           (!reliable || (bare.joined == config.clients && relayed.joined == config.clients));
  const double ratio = row.bare > 0 ? row.relayed / row.bare : 0;
  // A relay thread that was ready to run for all but a tenth of the window (on a core or
  // waiting for one) had work all the time: the relay, not the clients, bounded the rate.
  const bool busy = row.relayCpu + row.relayWait >= kEchoBusyShare;
  row.met =
      row.ok && row.counters.reliableDeferredForShare == 0 && (busy || ratio >= kEchoTargetRatio);
  std::printf(
      "%-10s %4d clients x %4d in flight: bare %9.0f/s (its thread %5.1f%%), relay %9.0f/s "
      "(relay thread %5.1f%%, %4.1f%% waiting for a core), ratio %.2f; share: %llu reliable "
      "deferred, %llu dropped, "
      "enforced %llu slices; %s\n",
      reliable ? "reliable" : "unreliable", config.clients, window, row.bare, 100.0 * row.bareCpu,
      row.relayed, 100.0 * row.relayCpu, 100.0 * row.relayWait, ratio,
      static_cast<unsigned long long>(row.counters.reliableDeferredForShare),
      static_cast<unsigned long long>(row.counters.messagesDroppedForShare),
      static_cast<unsigned long long>(row.counters.shareEnforcedSlices),
      !row.ok   ? "clients not all connected"
      : row.met ? (busy ? "met (relay thread busy)" : "met")
                : "not met");
  std::fflush(stdout);
  return row;
}

// Every row the echo targets name: 8 and 64 clients, 16, 64 and 256 in flight, unreliable
// echo RPCs and reliable pairs.
int RunEchoMatrix(const bench::AreaLoadConfig& area) {
  std::printf(
      "echo load (echo RPC %u Unreliable, or pairs exchanging ReliableOrdered area events), "
      "%d s measured after %d s each, %d client threads\n",
      static_cast<unsigned>(bench::kPingEchoCode), area.seconds, area.warmup, area.clientThreads);
  bool met = true;
  for (const bool reliable : {false, true}) {
    for (const int clients : {8, 64}) {
      for (const int window : {16, 64, 256}) {
        met = RunEchoPair(area, clients, window, reliable).met && met;
      }
    }
  }
  std::printf(
      "target (relay >= %.1fx the bare transport's echoes/s while the relay thread is below "
      "%.0f%% of a core, on one or waiting for one; no reliable packet deferred for the "
      "share): %s\n",
      kEchoTargetRatio, 100.0 * kEchoBusyShare, met ? "met" : "not met");
  return 0;
}

const char* SendThreadName(platform::transport::SendThreadUse use) {
  switch (use) {
    case platform::transport::SendThreadUse::Off:
      return "inline";
    case platform::transport::SendThreadUse::WhileBehind:
      return "while behind";
    case platform::transport::SendThreadUse::Always:
      return "sender thread";
  }
  return "";
}

// Rounds of the relay with the chosen send calls and inline, alternately (either first), and the
// ratios: the chosen path's CPU per relayed message and datagrams per message against inline's.
// `baseline`: the bare transport's run, for the --compare target of each relay run.
int RunVsInline(const bench::AreaLoadConfig& config, int rounds, const RunFigures* baseline) {
  const auto chosen = sendThread;
  std::vector<RunFigures> mine;
  std::vector<RunFigures> inlined;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool runInline = (k == 0) == (round % 2 == 1);
      sendThread = runInline ? platform::transport::SendThreadUse::Off : chosen;
      RunFigures figures;
      if (RunOnce(config, figures) != 0) return 1;
      (runInline ? inlined : mine).push_back(figures);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  sendThread = chosen;
  std::printf("%-14s %10s %12s %10s %10s %10s %9s %s\n", "send calls", "CPU/msg us",
              "msgs/datagram", "relay busy", "p50 us", "p99 us", "relayed",
              baseline ? "p99 / baseline" : "");
  const auto row = [&](const char* name, const RunFigures& f) {
    std::printf("%-14s %10.2f %12.2f %9.1f%% %10lld %10lld %8.2f%%", name, f.cpuPerMessageUs,
                f.messagesPerDatagram, 100.0 * f.relayBusy, f.p50Us, f.p99Us,
                100.0 * f.relayedShare);
    if (baseline && baseline->p99Us > 0) {
      std::printf(" %.2f", static_cast<double>(f.p99Us) / static_cast<double>(baseline->p99Us));
    }
    std::printf("\n");
  };
  bool met = true;
  for (int round = 0; round < rounds; ++round) {
    row(SendThreadName(chosen), mine[round]);
    row(SendThreadName(platform::transport::SendThreadUse::Off), inlined[round]);
    const double cpu = inlined[round].cpuPerMessageUs > 0
                           ? mine[round].cpuPerMessageUs / inlined[round].cpuPerMessageUs
                           : 0;
    // Datagrams per message: the inverse of messages per datagram.
    const double datagrams =
        mine[round].messagesPerDatagram > 0
            ? inlined[round].messagesPerDatagram / mine[round].messagesPerDatagram
            : 0;
    const bool roundMet = mine[round].ok && inlined[round].ok && cpu > 0 &&
                          cpu <= kInlineTargetRatio && datagrams > 0 &&
                          datagrams <= kInlineTargetRatio;
    met = met && roundMet;
    std::printf("  round %d: CPU per relayed msg %.2fx inline's, datagrams per msg %.2fx: %s\n",
                round + 1, cpu, datagrams, roundMet ? "met" : "not met");
  }
  std::printf(
      "target (%s: server CPU per relayed message and datagrams per message at most %.2fx "
      "inline's, every round): %s\n",
      SendThreadName(chosen), kInlineTargetRatio, met ? "met" : "not met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::AreaLoadConfig config;
  if (!ParseArgs(argc, argv, config)) {
    std::fprintf(stderr,
                 "usage: %s [--areas K] [--per-area M] [--rate N] [--seconds S] [--warmup S] "
                 "[--server-cores C] [--baseline 1] [--light-clients 1] [--client-threads N] "
                 "[--spread 1] [--compare 1] [--ping-echo N [--window W] [--reliable 1]] "
                 "[--echo-matrix 1] [--flooders K [--flood-rate N]] "
                 "[--connect-window N (0: all at once)] [--busy N] [--connect-busy S] "
                 "[--send-thread 0|1|2] [--vs-inline N] [--latency-bound N]\n"
                 "  (at most %d players; flooders need --light-clients 1)\n",
                 argv[0], kMaxPlayers);
    return 2;
  }
  // RELAY_BENCH_LOG=1 shows the relay's warnings (refusals, timeouts) while looking into a run.
  const char* verbose = std::getenv("RELAY_BENCH_LOG");
  const bool showWarnings = verbose != nullptr && verbose[0] == '1';
  platform::logging::Pipeline::Instance().SetMinimumLevel(
      showWarnings ? platform::logging::Level::Warning : platform::logging::Level::Error);
  if (showWarnings) {
    platform::logging::Pipeline::Instance().AddSink(
        std::make_shared<platform::logging::ConsoleSink>(stderr));
  }
  sched_getaffinity(0, sizeof originalCpus, &originalCpus);
  if (echoMatrix) return RunEchoMatrix(config);
  if (latencyBound > 0) {
    return bench::RunLatencyBound(latencyBound, config.seconds, config.warmup, config.clientThreads,
                                  sendThread, kInlineTargetRatio);
  }
  if (pingEcho == 1 && echoWindow == 1 && !echoReliable) return RunPingEchoPair();
  if (pingEcho > 0) return RunEchoPair(config, pingEcho, echoWindow, echoReliable).ok ? 0 : 1;
  RunFigures figures;
  if (vsInline > 0) {
    RunFigures baseline;
    if (compare) {
      bench::AreaLoadConfig bare = config;
      bare.baseline = true;
      if (RunOnce(bare, baseline) != 0) return 1;
      std::printf("\n");
    }
    config.baseline = false;
    return RunVsInline(config, vsInline, compare ? &baseline : nullptr);
  }
  if (!compare) return RunOnce(config, figures);
  bench::AreaLoadConfig bare = config;
  bare.baseline = true;
  RunFigures baseline;
  if (RunOnce(bare, baseline) != 0) return 1;
  std::printf("\n");
  config.baseline = false;
  if (RunOnce(config, figures) != 0) return 1;
  const double ratio =
      baseline.p99Us > 0 ? static_cast<double>(figures.p99Us) / static_cast<double>(baseline.p99Us)
                         : 0.0;
  const bool met = figures.ok && baseline.ok && figures.p99Us >= 0 && ratio <= 1.5 &&
                   figures.p99Us < kTargetP99Us && figures.p50Us < 2'000 &&
                   figures.kibPerPlayer <= 16.0;
  std::printf(
      "\nsame run: relay p99 %lld us / baseline p99 %lld us = %.2f; relay p50 %lld us; %.1f KiB "
      "per player\n",
      figures.p99Us, baseline.p99Us, ratio, figures.p50Us, figures.kibPerPlayer);
  std::printf("target (p99 <= 1.5x baseline and < 10 ms, p50 < 2 ms, <= 16 KiB per player): %s\n",
              met ? "met" : "not met");
  return 0;
}
