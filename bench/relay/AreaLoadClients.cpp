#include "AreaLoadClients.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "LightClients.h"
#include "ThreadCpu.h"
#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/NetClient.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using multiplayer::PlayerId;

// Latency histogram: 10 us buckets up to 200 ms; later arrivals land in the last bucket.
constexpr std::int64_t kBucketNs = 10'000;
constexpr std::size_t kBuckets = 20'000;
// At most this many clients are connecting at a time, so the server's pending-request budget
// is never the bottleneck; each one that connects lets the next one start.
constexpr std::size_t kConnectWindow = 100;
constexpr auto kConnectWait = std::chrono::seconds(180);
constexpr auto kJoinWait = std::chrono::seconds(60);
constexpr auto kDrainWait = std::chrono::milliseconds(300);
constexpr std::uint8_t kHandshakeCode = 255;
constexpr std::uint8_t kAreaCode = 253;
constexpr std::uint8_t kNoticeCode = 252;
constexpr std::size_t kHandshakePlayerAt = 19;  // code, then the ticket (u16 16 + 16 bytes)
// Then the next entity sequence (i32) and the count of the players listed (i32).
constexpr std::size_t kHandshakeListedAt = kHandshakePlayerAt + 2 + 4;
constexpr std::size_t kNoticeConnectedAt = 3;  // code, player (u16), connected (bool)
constexpr std::size_t kEventTimeAt = 4;        // code, then the header (sender u16, target u8)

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

// What every client learns from the server, whichever driver carries it.
struct ClientState {
  std::atomic<int> playerId{-1};
  std::atomic<bool> joined{false};
  std::atomic<int> listed{0};
  std::atomic<int> notices{0};
};

struct Shared {
  explicit Shared(std::size_t players) : clients(players) {}
  std::vector<ClientState> clients;
  Histogram histogram;
  std::atomic<bool> measuring{false};

  void OnMessage(std::size_t i, std::span<const std::uint8_t> m) {
    if (m.empty()) return;
    if (m[0] == kHandshakeCode && m.size() >= kHandshakeListedAt + 4) {
      std::int32_t listed = 0;
      std::memcpy(&listed, m.data() + kHandshakeListedAt, sizeof listed);
      clients[i].listed = listed;
    }
    if (m[0] == kHandshakeCode && m.size() >= kHandshakePlayerAt + 2)
      clients[i].playerId = m[kHandshakePlayerAt] | m[kHandshakePlayerAt + 1] << 8;
    if (m[0] == kNoticeCode && m.size() > kNoticeConnectedAt && m[kNoticeConnectedAt] != 0)
      clients[i].notices.fetch_add(1, std::memory_order_relaxed);
    if (m[0] == kAreaCode) clients[i].joined = true;
    if (m[0] == kEventCode && m.size() >= kEventTimeAt + sizeof(std::int64_t)) {
      std::int64_t sentNs = 0;
      std::memcpy(&sentNs, m.data() + kEventTimeAt, sizeof sentNs);
      if (sentNs != 0 && measuring.load(std::memory_order_relaxed)) histogram.Add(NowNs() - sentNs);
    }
  }
};

// How the load reaches the server: one transport client per player, or the light clients.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual void Connect(std::size_t i, std::span<const std::uint8_t> data) = 0;
  virtual void Join(std::size_t i, std::span<const std::uint8_t> request) = 0;
  virtual void Send(std::size_t i, std::span<const std::uint8_t> event) = 0;
  virtual void Stop() = 0;
};

class TransportDriver final : public Driver {
 public:
  TransportDriver(Shared& shared, std::uint16_t port, std::size_t players) : port_(port) {
    for (std::size_t i = 0; i < players; ++i) {
      auto client = std::make_unique<platform::transport::NetClient>();
      platform::transport::ClientEvents events;
      events.onMessageReceived = [&shared, i](std::span<const std::uint8_t> m, std::uint8_t,
                                              platform::transport::DeliveryMethod) {
        shared.OnMessage(i, m);
      };
      client->SetEvents(std::move(events));
      clients_.push_back(std::move(client));
    }
  }
  void Connect(std::size_t i, std::span<const std::uint8_t> data) override {
    clients_[i]->Connect(platform::transport::Endpoint::Loopback4(port_), data);
  }
  void Join(std::size_t i, std::span<const std::uint8_t> request) override {
    clients_[i]->Send(request, platform::transport::DeliveryMethod::ReliableOrdered);
    clients_[i]->Wake();
  }
  void Send(std::size_t i, std::span<const std::uint8_t> event) override {
    clients_[i]->Send(event, platform::transport::DeliveryMethod::Unreliable);
    clients_[i]->Wake();
  }
  void Stop() override {
    for (auto& c : clients_) c->Stop();
  }

 private:
  std::uint16_t port_;
  std::vector<std::unique_ptr<platform::transport::NetClient>> clients_;
};

class LightDriver final : public Driver {
 public:
  LightDriver(Shared& shared, std::uint16_t port, std::size_t players, std::size_t threads)
      : clients_(
            port, players,
            [&shared](std::size_t i, std::span<const std::uint8_t> m) { shared.OnMessage(i, m); },
            threads) {
    started_ = clients_.Start();
  }
  void Connect(std::size_t i, std::span<const std::uint8_t> data) override {
    if (started_) clients_.Connect(i, data);
  }
  void Join(std::size_t i, std::span<const std::uint8_t> request) override {
    clients_.SendReliable(i, request);
  }
  void Send(std::size_t i, std::span<const std::uint8_t> event) override {
    clients_.SendUnreliable(i, event);
  }
  void Stop() override { clients_.Stop(); }

 private:
  LightClients clients_;
  bool started_ = false;
};

// Waits until `done(i)` holds for each i of [from, to) or the deadline passes.
template <class F>
void WaitEach(std::size_t from, std::size_t to, Clock::time_point deadline, F done) {
  for (std::size_t i = from; i < to; ++i) {
    while (!done(i) && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

double ProcessCpuSeconds() {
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

AreaLoadReport RunAreaLoadClients(const AreaLoadConfig& config, std::uint16_t port,
                                  const std::vector<multiplayer::ConnectionTicket>& tickets,
                                  int toParent) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  const auto players = static_cast<std::size_t>(config.areas * config.perArea);
  const auto senders = std::clamp<std::size_t>(static_cast<std::size_t>(config.clientThreads), 1,
                                               std::max<std::size_t>(players, 1));
  auto shared = std::make_unique<Shared>(players);
  std::unique_ptr<Driver> driver;
  if (config.lightClients)
    driver = std::make_unique<LightDriver>(*shared, port, players, senders);
  else
    driver = std::make_unique<TransportDriver>(*shared, port, players);
  auto& clients = shared->clients;

  const auto connectStart = Clock::now();
  const auto deadline = connectStart + kConnectWait;
  const auto connected = [&](std::size_t k) { return clients[k].playerId >= 0; };
  std::size_t oldest = 0;  // every client before it has its handshake
  for (std::size_t i = 0; i < players; ++i) {
    while (Clock::now() < deadline) {
      while (oldest < i && connected(oldest)) ++oldest;
      std::size_t connecting = 0;
      for (std::size_t k = oldest; k < i; ++k) connecting += connected(k) ? 0 : 1;
      if (connecting < kConnectWindow) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    platform::io::ByteWriter data;
    multiplayer::RelayConnectionOptions options;
    options.ticket = tickets[i];
    options.Write(data);
    driver->Connect(i, data.Data());
  }
  WaitEach(0, players, deadline, connected);
  AreaLoadReport report;
  report.connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  for (std::size_t i = 0; i < players; ++i) {
    if (clients[i].playerId < 0) continue;
    ++report.connected;
    platform::io::ByteWriter join;
    multiplayer::RequestAreaMessage{
        PlayerId(static_cast<std::uint16_t>(clients[i].playerId.load())), true,
        multiplayer::AreaId(
            static_cast<std::uint16_t>(1 + i / static_cast<std::size_t>(config.perArea)))}
        .Write(join);
    driver->Join(i, join.Data());
  }
  WaitEach(0, players, Clock::now() + kJoinWait,
           [&](std::size_t k) { return clients[k].joined || clients[k].playerId < 0; });
  for (const auto& c : clients) report.joined += c.joined ? 1 : 0;
  report.joinSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();

  // Each sender walks its slice of the clients on one fixed schedule, every client once per
  // 1/rate seconds, all in the same tick or (spread) each at its own phase of the period; an
  // event carries its send time once the window is open.
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / config.rate);
  const auto start = Clock::now();
  const auto measureFrom = start + std::chrono::seconds(config.warmup);
  const auto end = measureFrom + std::chrono::seconds(config.seconds);
  std::vector<std::uint64_t> sent(senders, 0);
  std::vector<std::jthread> sending;
  for (std::size_t t = 0; t < senders; ++t) {
    sending.emplace_back([&, t] {
      platform::io::ByteWriter event;
      std::array<std::uint8_t, kPayloadSize> payload{};
      auto next = start;
      while (Clock::now() < end) {
        const bool counting = shared->measuring.load();
        for (std::size_t i = players * t / senders; i < players * (t + 1) / senders; ++i) {
          if (!clients[i].joined) continue;
          if (config.spread)
            std::this_thread::sleep_until(next + period * static_cast<std::int64_t>(i) /
                                                     static_cast<std::int64_t>(players));
          event.Reset();
          multiplayer::PutCustomRelayEventHeader(
              event, static_cast<multiplayer::RelayMessageCode>(kEventCode),
              PlayerId(static_cast<std::uint16_t>(clients[i].playerId.load())),
              multiplayer::RelayEventTarget::AreaOfInterestOthers);
          const std::int64_t now = counting ? NowNs() : 0;
          std::memcpy(payload.data(), &now, sizeof now);
          event.WriteBytes(payload);
          driver->Send(i, event.Data());
          if (counting) ++sent[t];
        }
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::this_thread::sleep_until(measureFrom);
  const char go = 'g';
  WriteAll(toParent, &go, 1);
  const auto measuredStart = Clock::now();
  report.clientCpuSeconds = ProcessCpuSeconds();
  const auto threadsBefore = AllThreadsCpu();
  shared->measuring = true;
  std::this_thread::sleep_until(end);
  report.seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  report.clientCpuSeconds = ProcessCpuSeconds() - report.clientCpuSeconds;
  const auto threads = ThreadsCpuSince(threadsBefore, AllThreadsCpu());
  if (!threads.empty()) report.busiestClientThreadCpuSeconds = threads.front().second;
  for (auto& thread : sending) thread.join();
  for (const auto n : sent) report.sent += n;
  const char stop = 'e';
  WriteAll(toParent, &stop, 1);
  std::this_thread::sleep_for(kDrainWait);  // let the last events land
  shared->measuring = false;
  for (const auto& c : clients) {
    if (c.playerId < 0) continue;
    report.noticesDelivered += static_cast<std::uint64_t>(c.notices.load());
    report.noticesOwed +=
        static_cast<std::uint64_t>(std::max(0, report.connected - 1 - c.listed.load()));
  }
  const Histogram& h = shared->histogram;
  report.received = h.count.load();
  report.late = h.late.load();
  report.p50Us = h.PercentileUs(0.50);
  report.p99Us = h.PercentileUs(0.99);
  report.p999Us = h.PercentileUs(0.999);
  report.maxUs = h.maxNs.load() / 1000;
  driver->Stop();
  return report;
}

}  // namespace bench
