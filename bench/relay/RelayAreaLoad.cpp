// Relay load: K areas of M players, each sending AreaOthers events with 32-byte payloads at a
// fixed rate over loopback UDP. The clients run in a child process forked before the server
// starts, so the server's CPU time and memory are its own. Prints relayed messages per
// second, the added latency from send to receipt (p50, p99), server CPU and memory per
// connected player.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaselineServer.h"
#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/host/SingleThreadContext.h"
#include "platform/host/WorkerPool.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/NetClient.h"
#include "relay/ConnectionTicketStore.h"
#include "relay/PeerManager.h"
#include "relay/RelayServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using multiplayer::PlayerId;

constexpr std::uint8_t kEventCode = 42;
constexpr std::size_t kPayloadSize = 32;
// Latency histogram: 10 us buckets up to 200 ms; later arrivals land in the last bucket.
constexpr std::int64_t kBucketNs = 10'000;
constexpr std::size_t kBuckets = 20'000;
// Clients connect in waves, so the server's pending-request budget is never the bottleneck.
constexpr int kConnectWave = 100;
constexpr auto kConnectWait = std::chrono::seconds(180);
constexpr auto kJoinWait = std::chrono::seconds(60);
constexpr auto kDrainWait = std::chrono::milliseconds(300);
constexpr int kMaxPlayers = 4000;
constexpr std::size_t kThreadsShown = 4;
constexpr int kMaxSeconds = 600;
// The first figure the relay must reach.
constexpr int kTargetPlayers = 1000;
constexpr std::int64_t kTargetP99Us = 10'000;

struct Config {
  int areas = 125;
  int perArea = 8;
  int rate = 30;
  int seconds = 10;
  int warmup = 1;
  int serverCores = 0;  // 0: no pinning
  // The same transport forwarding at once on its receive thread, without the relay.
  bool baseline = false;
};

// What the client process measured, sent to the server process through a pipe.
struct Report {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t late = 0;  // beyond the histogram's range
  double seconds = 0;
  double connectSeconds = 0;    // until every handshake came (or the wait ended)
  double clientCpuSeconds = 0;  // of the client process over the measured window
  std::int64_t p50Us = -1;
  std::int64_t p99Us = -1;
  std::int64_t p999Us = -1;
  std::int64_t maxUs = 0;
  int connected = 0;
  int joined = 0;
};

class NoWorld final : public relay::IRelayWorldView {
 public:
  std::int32_t NextEntitySequence(PlayerId) const override { return 1; }
  bool TryGetOwner(multiplayer::NetworkId, PlayerId&) const override { return false; }
};

class NoTelemetry final : public relay::ITelemetryReporter {
 public:
  void SendPlayerCountAsync(std::int32_t, std::stop_token) override {}
};

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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

// CPU seconds of one thread of this process, from /proc; 0 when it cannot be read.
double ThreadCpuSeconds(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command: state is field 3, utime 14 and stime 15.
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         ticks;
}

// CPU seconds of every thread of this process by thread id.
std::vector<std::pair<pid_t, double>> AllThreadsCpu() {
  std::vector<std::pair<pid_t, double>> out;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    if (tid > 0) out.emplace_back(tid, ThreadCpuSeconds(tid));
  }
  return out;
}

std::int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

struct Histogram {
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::int64_t> maxNs{0};

  void Add(std::int64_t ns) {
    ns = std::max<std::int64_t>(0, ns);
    const auto bucket = static_cast<std::size_t>(ns / kBucketNs);
    if (bucket >= kBuckets) late.fetch_add(1, std::memory_order_relaxed);
    buckets[std::min(bucket, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_relaxed);
    std::int64_t seen = maxNs.load(std::memory_order_relaxed);
    while (ns > seen && !maxNs.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
  }
  // Upper edge of the bucket holding the given fraction of samples, in microseconds.
  std::int64_t PercentileUs(double fraction) const {
    const auto total = static_cast<double>(count.load());
    if (total == 0) return -1;
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      seen += buckets[b].load();
      if (static_cast<double>(seen) >= fraction * total)
        return static_cast<std::int64_t>(b + 1) * kBucketNs / 1000;
    }
    return -1;
  }
};

struct LoadClient {
  platform::transport::NetClient transport;
  std::atomic<int> playerId{-1};
  std::atomic<bool> joined{false};
};

// Waits until `done(client)` holds for each client of [from, to) or the deadline passes.
template <class F>
void WaitEach(std::vector<std::unique_ptr<LoadClient>>& clients, std::size_t from, std::size_t to,
              Clock::time_point deadline, F done) {
  for (std::size_t i = from; i < to; ++i) {
    while (!done(*clients[i]) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The child: connects every client in waves, joins the areas, tells the server process that
// the load starts (one byte), then sends for warm-up plus the measured time.
Report RunClients(const Config& config, std::uint16_t port,
                  const std::vector<multiplayer::ConnectionTicket>& tickets, int toParent) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  const auto players = static_cast<std::size_t>(config.areas * config.perArea);
  std::vector<std::unique_ptr<LoadClient>> clients;
  auto histogram = std::make_unique<Histogram>();
  std::atomic<bool> measuring{false};
  const auto deadline = Clock::now() + kConnectWait;
  for (std::size_t i = 0; i < players; ++i) {
    auto client = std::make_unique<LoadClient>();
    LoadClient* self = client.get();
    platform::transport::ClientEvents events;
    events.onMessageReceived = [self, &histogram, &measuring](std::span<const std::uint8_t> m,
                                                              std::uint8_t,
                                                              platform::transport::DeliveryMethod) {
      if (m.empty()) return;
      if (m[0] == 255 && m.size() >= 21) self->playerId = m[19] | m[20] << 8;
      if (m[0] == 253) self->joined = true;
      // The event: code, header (sender u16, target u8), then the send time in the payload.
      if (m[0] == kEventCode && m.size() >= 4 + sizeof(std::int64_t)) {
        std::int64_t sentNs = 0;
        std::memcpy(&sentNs, m.data() + 4, sizeof sentNs);
        if (sentNs != 0 && measuring.load(std::memory_order_relaxed))
          histogram->Add(NowNs() - sentNs);
      }
    };
    client->transport.SetEvents(std::move(events));
    platform::io::ByteWriter data;
    multiplayer::RelayConnectionOptions options;
    options.ticket = tickets[i];
    options.Write(data);
    client->transport.Connect(platform::transport::Endpoint::Loopback4(port), data.Data());
    clients.push_back(std::move(client));
    if ((i + 1) % kConnectWave == 0 || i + 1 == players) {
      WaitEach(clients, i + 1 - std::min<std::size_t>(i + 1, kConnectWave), i + 1, deadline,
               [](const LoadClient& c) { return c.playerId >= 0; });
    }
  }
  Report report;
  report.connectSeconds =
      std::chrono::duration<double>(Clock::now() - (deadline - kConnectWait)).count();
  for (std::size_t i = 0; i < players; ++i) {
    LoadClient& c = *clients[i];
    if (c.playerId < 0) continue;
    ++report.connected;
    platform::io::ByteWriter join;
    multiplayer::RequestAreaMessage{PlayerId(static_cast<std::uint16_t>(c.playerId.load())), true,
                                    multiplayer::AreaId(static_cast<std::uint16_t>(
                                        1 + i / static_cast<std::size_t>(config.perArea)))}
        .Write(join);
    c.transport.Send(join.Data(), platform::transport::DeliveryMethod::ReliableOrdered);
    c.transport.Wake();
  }
  WaitEach(clients, 0, players, Clock::now() + kJoinWait,
           [](const LoadClient& c) { return c.joined || c.playerId < 0; });
  for (auto& c : clients) report.joined += c->joined ? 1 : 0;

  // One sender walks the clients on a fixed schedule, every client once per 1/rate seconds.
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / config.rate);
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::seconds(config.warmup);
  const auto end = measureFrom + std::chrono::seconds(config.seconds);
  platform::io::ByteWriter event;
  std::array<std::uint8_t, kPayloadSize> payload{};
  auto next = start;
  bool told = false;
  Clock::time_point measuredStart;
  while (Clock::now() < end) {
    const bool counting = Clock::now() >= measureFrom;
    if (counting && !told) {
      const char go = 'g';
      WriteAll(toParent, &go, 1);
      measuredStart = Clock::now();
      report.clientCpuSeconds = CpuSeconds();
      measuring = true;
      told = true;
    }
    for (auto& c : clients) {
      if (!c->joined) continue;
      event.Reset();
      multiplayer::PutCustomRelayEventHeader(
          event, static_cast<multiplayer::RelayMessageCode>(kEventCode),
          PlayerId(static_cast<std::uint16_t>(c->playerId.load())),
          multiplayer::RelayEventTarget::AreaOfInterestOthers);
      const std::int64_t now = counting ? NowNs() : 0;
      std::memcpy(payload.data(), &now, sizeof now);
      event.WriteBytes(payload);
      c->transport.Send(event.Data(), platform::transport::DeliveryMethod::Unreliable);
      c->transport.Wake();
      if (counting) ++report.sent;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  report.seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  report.clientCpuSeconds = CpuSeconds() - report.clientCpuSeconds;
  const char stop = 'e';
  WriteAll(toParent, &stop, 1);
  std::this_thread::sleep_for(kDrainWait);  // let the last events land
  measuring = false;
  report.received = histogram->count.load();
  report.late = histogram->late.load();
  report.p50Us = histogram->PercentileUs(0.50);
  report.p99Us = histogram->PercentileUs(0.99);
  report.p999Us = histogram->PercentileUs(0.999);
  report.maxUs = histogram->maxNs.load() / 1000;
  for (auto& c : clients) c->transport.Stop();
  return report;
}

// The relay on a free loopback port, its loop on its own relay thread.
class RelayUnderTest {
 public:
  explicit RelayUnderTest(relay::ConnectionTicketStore& tickets)
      : peers_(platform::logging::Logger("RelayServer")),
        workers_(1, 64, "telemetry"),
        relayThread_("relay"),
        server_({}, world_, peers_, tickets, telemetry_, workers_,
                platform::logging::Logger("RelayServer")) {
    relayThread_.Start();
    server_.StartAsync(relayThread_).get();
    loop_ = server_.RunAsync(relayThread_, stop_.get_token());
    std::promise<pid_t> tid;
    relayThread_.Post([&tid] { tid.set_value(gettid()); });
    relayThreadId_ = tid.get_future().get();
  }
  ~RelayUnderTest() { Stop(); }
  RelayUnderTest(const RelayUnderTest&) = delete;
  RelayUnderTest& operator=(const RelayUnderTest&) = delete;

  std::uint16_t Port() const { return server_.LocalPort(); }
  pid_t RelayThreadId() const { return relayThreadId_; }
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    stop_.request_stop();
    loop_.wait_for(std::chrono::seconds(5));
    server_.Stop();
    relayThread_.Stop();
    workers_.Stop();
  }

 private:
  NoWorld world_;
  NoTelemetry telemetry_;
  relay::PeerManager peers_;
  platform::host::WorkerPool workers_;
  platform::host::SingleThreadContext relayThread_;
  relay::RelayServer server_;
  std::stop_source stop_;
  std::future<void> loop_;
  pid_t relayThreadId_ = 0;
  bool stopped_ = false;
};

bool ParseArgs(int argc, char** argv, Config& config) {
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return false;
    const int value = std::atoi(argv[i + 1]);
    if (value < 0 ||
        (value == 0 && flag != "--warmup" && flag != "--server-cores" && flag != "--baseline"))
      return false;
    if (flag == "--areas")
      config.areas = value;
    else if (flag == "--per-area")
      config.perArea = value;
    else if (flag == "--rate")
      config.rate = value;
    else if (flag == "--seconds")
      config.seconds = std::min(value, kMaxSeconds);
    else if (flag == "--warmup")
      config.warmup = std::min(value, kMaxSeconds);
    else if (flag == "--server-cores")
      config.serverCores = value;
    else if (flag == "--baseline")
      config.baseline = value != 0;
    else
      return false;
  }
  return config.areas * config.perArea <= kMaxPlayers && config.areas < 65535;
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!ParseArgs(argc, argv, config)) {
    std::fprintf(stderr,
                 "usage: %s [--areas K] [--per-area M] [--rate N] [--seconds S] [--warmup S] "
                 "[--server-cores C] [--baseline 1]\n  (at most %d players)\n",
                 argv[0], kMaxPlayers);
    return 2;
  }
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  const int players = config.areas * config.perArea;

  // Tickets are made before the fork, so both sides know them.
  relay::ConnectionTicketStore tickets;
  std::vector<multiplayer::ConnectionTicket> issued;
  for (int i = 0; i < players; ++i) issued.push_back(tickets.Issue(platform::io::Guid::NewGuid()));

  int toChild[2];
  int toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (config.serverCores > 0) PinTo(config.serverCores, false);
    std::uint16_t port = 0;
    if (!ReadAll(toChild[0], &port, sizeof port)) _exit(1);
    const Report report = RunClients(config, port, issued, toParent[1]);
    WriteAll(toParent[1], &report, sizeof report);
    _exit(0);
  }
  const bool pinned = config.serverCores > 0 && PinTo(config.serverCores, true);

  std::unique_ptr<RelayUnderTest> relayServer;
  std::unique_ptr<bench::BaselineServer> baseline;
  if (config.baseline) {
    baseline = std::make_unique<bench::BaselineServer>();
    if (!baseline->Start()) return 1;
  } else {
    relayServer = std::make_unique<RelayUnderTest>(tickets);
  }
  const long rssIdle = RssKb();
  // The thread the figures name first: the relay thread, or this one for the baseline.
  const pid_t relayThreadId = relayServer ? relayServer->RelayThreadId() : gettid();
  const char* const firstLabel = relayServer ? "relay" : "main";
  const std::uint16_t port = relayServer ? relayServer->Port() : baseline->LocalPort();
  WriteAll(toChild[1], &port, sizeof port);

  char go = 0;
  const bool started = ReadAll(toParent[0], &go, 1);
  const double cpuBefore = CpuSeconds();
  const double relayCpuBefore = ThreadCpuSeconds(relayThreadId);
  const auto threadsBefore = AllThreadsCpu();
  const long rssLoaded = RssKb();
  const auto windowStart = Clock::now();
  char ended = 0;
  const bool stopped = started && ReadAll(toParent[0], &ended, 1);
  // The server's own window: from the first measured event to the last one sent.
  const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
  const double cpu = CpuSeconds() - cpuBefore;
  const double relayCpu = ThreadCpuSeconds(relayThreadId) - relayCpuBefore;
  auto threads = AllThreadsCpu();
  Report report;
  const bool got = stopped && ReadAll(toParent[0], &report, sizeof report);
  for (auto& [tid, seconds] : threads) {
    for (const auto& [before, was] : threadsBefore) {
      if (before == tid) seconds -= was;
    }
  }
  std::sort(threads.begin(), threads.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  waitpid(child, nullptr, 0);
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
  std::printf("server pinned to %s; %u hardware threads on this machine\n",
              pinned ? (std::to_string(config.serverCores) + " cores").c_str() : "no cores",
              std::thread::hardware_concurrency());
  std::printf("%-34s %12d\n", "players connected", report.connected);
  std::printf("%-34s %12.1f\n", "seconds to connect them", report.connectSeconds);
  std::printf("%-34s %12d\n", "players in areas", report.joined);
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
  // The transport starts its receive thread, then its logic thread, on the relay thread after
  // it started: the two next thread ids after the relay thread's.
  std::vector<pid_t> later;
  for (const auto& [tid, seconds] : threads) {
    if (tid > relayThreadId) later.push_back(tid);
  }
  std::sort(later.begin(), later.end());
  std::printf("%-34s", "  busiest server threads");
  for (std::size_t i = 0; i < threads.size() && i < kThreadsShown; ++i) {
    const pid_t tid = threads[i].first;
    const char* name = tid == relayThreadId                  ? firstLabel
                       : !later.empty() && tid == later[0]   ? "transport-receive"
                       : later.size() > 1 && tid == later[1] ? "transport-logic"
                                                             : "other";
    std::printf(" %s %.0f%%", name, 100.0 * threads[i].second / window);
  }
  std::printf("\n");
  std::printf("%-34s %11.1f%%\n", "client process CPU (% of one core)",
              100.0 * report.clientCpuSeconds / report.seconds);
  std::printf("%-34s %12.2f\n", "server CPU per relayed msg (us)",
              report.received > 0 ? 1e6 * cpu / static_cast<double>(report.received) : 0.0);
  std::printf("%-34s %11.3f%%\n", "server CPU per player (% core)",
              report.joined > 0 ? 100.0 * cpu / window / report.joined : 0.0);
  std::printf(
      "%-34s %12.1f\n", "server memory per player (KiB)",
      report.connected > 0 ? static_cast<double>(rssLoaded - rssIdle) / report.connected : 0.0);
  if (!config.baseline && players == kTargetPlayers && config.perArea == 8 && config.rate == 30) {
    const bool met = report.joined == players && report.p99Us >= 0 && report.p99Us < kTargetP99Us;
    std::printf("target (1000 players, 125 areas of 8, 30 events/s, p99 < 10 ms): %s\n",
                met ? "met" : "not met");
  }
  return 0;
}
