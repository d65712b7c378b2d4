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
#include <tuple>
#include <utility>

#include "LightClients.h"
#include "ThreadCpu.h"
#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/io/ByteWriter.h"
#include "platform/logging/Logger.h"
#include "platform/transport/threaded/Threaded.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using multiplayer::PlayerId;

// Latency histogram: 10 us buckets up to 200 ms; later arrivals land in the last bucket.
constexpr std::int64_t kBucketNs = 10'000;
constexpr std::size_t kBuckets = 20'000;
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
  // The late player's events, and which client and player it is.
  Histogram newcomer;
  std::size_t newcomerIndex = static_cast<std::size_t>(-1);
  std::atomic<int> newcomerId{-1};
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
    // What the late player receives is not counted, so the players' figures stay exact.
    if (m[0] == kEventCode && m.size() >= kEventTimeAt + sizeof(std::int64_t) &&
        i != newcomerIndex) {
      std::int64_t sentNs = 0;
      std::memcpy(&sentNs, m.data() + kEventTimeAt, sizeof sentNs);
      const int sender = m[1] | m[2] << 8;
      if (sentNs != 0 && measuring.load(std::memory_order_relaxed))
        (sender == newcomerId.load(std::memory_order_relaxed) ? newcomer : histogram)
            .Add(NowNs() - sentNs);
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
  // `count` copies of a small event, packed; returns false when the driver cannot.
  virtual bool Flood(std::size_t, std::span<const std::uint8_t>, std::size_t) { return false; }
  virtual void Stop() = 0;
  // Reliable packets received, and of them duplicates, by all clients (0 when not counted).
  virtual std::pair<std::uint64_t, std::uint64_t> ReliableReceived() const { return {0, 0}; }
};

class TransportDriver final : public Driver {
 public:
  TransportDriver(Shared& shared, std::uint16_t port, std::size_t players) : port_(port) {
    for (std::size_t i = 0; i < players; ++i) {
      auto client =
          std::make_unique<platform::transport::Threaded<platform::transport::NetClient>>();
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
  std::vector<std::unique_ptr<platform::transport::Threaded<platform::transport::NetClient>>>
      clients_;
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
  bool Flood(std::size_t i, std::span<const std::uint8_t> event, std::size_t count) override {
    clients_.SendUnreliableMerged(i, event, count);
    return true;
  }
  void Stop() override { clients_.Stop(); }
  std::pair<std::uint64_t, std::uint64_t> ReliableReceived() const override {
    std::pair<std::uint64_t, std::uint64_t> sum{0, 0};
    for (std::size_t i = 0; i < clients_.Size(); ++i) {
      sum.first += clients_.ReliableReceived(i);
      sum.second += clients_.DuplicatesReceived(i);
    }
    return sum;
  }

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

int ExtraClients(const AreaLoadConfig& config) {
  return config.flooders > 0 ? config.flooders + 1 : 0;
}

namespace {

// Connects clients [from, to), at most `window` at a time (0: all at once), and waits for their
// handshakes until `deadline`.
void ConnectRange(Driver& driver, const Shared& shared,
                  const std::vector<multiplayer::ConnectionTicket>& tickets, std::size_t from,
                  std::size_t to, std::size_t window, Clock::time_point deadline) {
  // A sliding window of connects in flight, so that one slow handshake holds back only its
  // own slot, not a whole wave.
  const auto connected = [&](std::size_t k) { return shared.clients[k].playerId >= 0; };
  std::size_t oldest = from;  // every client before it has its handshake
  for (std::size_t i = from; i < to; ++i) {
    while (window > 0 && Clock::now() < deadline) {
      while (oldest < i && connected(oldest)) ++oldest;
      std::size_t connecting = 0;
      for (std::size_t k = oldest; k < i; ++k) connecting += connected(k) ? 0 : 1;
      if (connecting < window) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    platform::io::ByteWriter data;
    multiplayer::RelayConnectionOptions options;
    options.ticket = tickets[i];
    options.Write(data);
    driver.Connect(i, data.Data());
  }
  WaitEach(from, to, deadline, connected);
}

void JoinArea(Driver& driver, const Shared& shared, std::size_t i, std::uint16_t area) {
  platform::io::ByteWriter join;
  multiplayer::RequestAreaMessage{
      PlayerId(static_cast<std::uint16_t>(shared.clients[i].playerId.load())), true,
      multiplayer::AreaId(area)}
      .Write(join);
  driver.Join(i, join.Data());
}

// One event of client i: the area event header, then the send time when `timed` (0
// otherwise) in a 32-byte payload, or (flood) the header alone.
void WriteEvent(platform::io::ByteWriter& event, const Shared& shared, std::size_t i, bool timed,
                bool headerOnly) {
  event.Reset();
  multiplayer::PutCustomRelayEventHeader(
      event, static_cast<multiplayer::RelayMessageCode>(kEventCode),
      PlayerId(static_cast<std::uint16_t>(shared.clients[i].playerId.load())),
      multiplayer::RelayEventTarget::AreaOfInterestOthers);
  if (headerOnly) return;
  std::array<std::uint8_t, kPayloadSize> payload{};
  const std::int64_t now = timed ? NowNs() : 0;
  std::memcpy(payload.data(), &now, sizeof now);
  event.WriteBytes(payload);
}

// The flooders [first, last) of one thread, each sending rate events a second in ticks of
// kFloodTick until `end`; a late tick is skipped, never caught up, so that no second carries
// more than the rate. Counts the events sent while measuring.
constexpr auto kFloodTick = std::chrono::milliseconds(10);
void FloodUntil(Driver& driver, const Shared& shared, std::size_t first, std::size_t last, int rate,
                Clock::time_point end, std::atomic<std::uint64_t>& sent) {
  const auto perTick = static_cast<std::size_t>(rate) * kFloodTick.count() / 1000;
  platform::io::ByteWriter event;
  auto next = Clock::now();
  while (Clock::now() < end) {
    for (std::size_t i = first; i < last; ++i) {
      if (!shared.clients[i].joined) continue;
      WriteEvent(event, shared, i, false, true);
      driver.Flood(i, event.Data(), perTick);
      if (shared.measuring.load(std::memory_order_relaxed))
        sent.fetch_add(perTick, std::memory_order_relaxed);
    }
    next += kFloodTick;
    const auto now = Clock::now();
    while (next < now) next += kFloodTick;
    std::this_thread::sleep_until(next);
  }
}

// The late player: connects once the flood runs, joins area 1 and sends its events at the
// players' rate until `end`.
void RunNewcomer(Driver& driver, Shared& shared, const AreaLoadConfig& config,
                 const multiplayer::ConnectionTicket& ticket, Clock::time_point end,
                 AreaLoadReport& report) {
  const std::size_t i = shared.newcomerIndex;
  const auto start = Clock::now();
  platform::io::ByteWriter data;
  multiplayer::RelayConnectionOptions options;
  options.ticket = ticket;
  options.Write(data);
  driver.Connect(i, data.Data());
  WaitEach(i, i + 1, end, [&](std::size_t k) { return shared.clients[k].playerId >= 0; });
  if (shared.clients[i].playerId < 0) return;
  report.newcomerConnectSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  shared.newcomerId = shared.clients[i].playerId.load();
  JoinArea(driver, shared, i, 1);
  WaitEach(i, i + 1, end, [&](std::size_t k) { return shared.clients[k].joined.load(); });
  if (!shared.clients[i].joined) return;
  report.newcomerJoinSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / config.rate);
  platform::io::ByteWriter event;
  for (auto next = Clock::now(); next < end; next += period) {
    WriteEvent(event, shared, i, true, false);
    driver.Send(i, event.Data());
    ++report.newcomerSent;
    std::this_thread::sleep_until(next + period);
  }
}

}  // namespace

AreaLoadReport RunAreaLoadClients(const AreaLoadConfig& config, std::uint16_t port,
                                  const std::vector<multiplayer::ConnectionTicket>& tickets,
                                  int toParent) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  const auto players = static_cast<std::size_t>(config.areas * config.perArea);
  const auto flooders = static_cast<std::size_t>(std::max(config.flooders, 0));
  const auto all = players + static_cast<std::size_t>(ExtraClients(config));
  const auto senders = std::clamp<std::size_t>(static_cast<std::size_t>(config.clientThreads), 1,
                                               std::max<std::size_t>(players, 1));
  auto shared = std::make_unique<Shared>(all);
  std::unique_ptr<Driver> driver;
  if (config.lightClients)
    driver = std::make_unique<LightDriver>(*shared, port, all, senders);
  else
    driver = std::make_unique<TransportDriver>(*shared, port, all);
  auto& clients = shared->clients;

  const auto connectStart = Clock::now();
  const auto deadline = connectStart + kConnectWait;
  const auto window = static_cast<std::size_t>(config.connectWindow);
  ConnectRange(*driver, *shared, tickets, 0, players, window, deadline);
  AreaLoadReport report;
  report.connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  ConnectRange(*driver, *shared, tickets, players, players + flooders, window, deadline);
  for (std::size_t i = 0; i < players + flooders; ++i) {
    if (clients[i].playerId < 0) continue;
    if (i < players) ++report.connected;
    // A flooder joins an area of its own, after the players' areas.
    const std::size_t area = i < players ? 1 + i / static_cast<std::size_t>(config.perArea)
                                         : static_cast<std::size_t>(config.areas) + 1 + i - players;
    JoinArea(*driver, *shared, i, static_cast<std::uint16_t>(area));
  }
  WaitEach(0, players + flooders, Clock::now() + kJoinWait,
           [&](std::size_t k) { return clients[k].joined || clients[k].playerId < 0; });
  for (std::size_t i = 0; i < players; ++i) report.joined += clients[i].joined ? 1 : 0;
  for (std::size_t i = players; i < players + flooders; ++i)
    report.floodersJoined += clients[i].joined ? 1 : 0;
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
      auto next = start;
      while (Clock::now() < end) {
        const bool counting = shared->measuring.load();
        for (std::size_t i = players * t / senders; i < players * (t + 1) / senders; ++i) {
          if (!clients[i].joined) continue;
          if (config.spread)
            std::this_thread::sleep_until(next + period * static_cast<std::int64_t>(i) /
                                                     static_cast<std::int64_t>(players));
          WriteEvent(event, *shared, i, counting, false);
          driver->Send(i, event.Data());
          if (counting) ++sent[t];
        }
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::atomic<std::uint64_t> floodSent{0};
  for (std::size_t t = 0; t < senders && flooders > 0; ++t) {
    sending.emplace_back([&, t] {
      FloodUntil(*driver, *shared, players + flooders * t / senders,
                 players + flooders * (t + 1) / senders, config.floodRate, end, floodSent);
    });
  }
  std::this_thread::sleep_until(measureFrom);
  const char go = 'g';
  WriteAll(toParent, &go, 1);
  const auto measuredStart = Clock::now();
  report.clientCpuSeconds = ProcessCpuSeconds();
  const auto threadsBefore = AllThreadsCpu();
  shared->measuring = true;
  if (flooders > 0) {
    shared->newcomerIndex = players + flooders;
    RunNewcomer(*driver, *shared, config, tickets[players + flooders], end, report);
  }
  std::this_thread::sleep_until(end);
  report.seconds = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  report.clientCpuSeconds = ProcessCpuSeconds() - report.clientCpuSeconds;
  const auto threads = ThreadsCpuSince(threadsBefore, AllThreadsCpu());
  if (!threads.empty()) report.busiestClientThreadCpuSeconds = threads.front().second;
  for (auto& thread : sending) thread.join();
  for (const auto n : sent) report.sent += n;
  report.floodSent = floodSent.load();
  const char stop = 'e';
  WriteAll(toParent, &stop, 1);
  std::this_thread::sleep_for(kDrainWait);  // let the last events land
  shared->measuring = false;
  // Every connected client (players, flooders and the late player alike) is told of every
  // other one that its handshake did not list.
  const int everyone = static_cast<int>(
      std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c.playerId >= 0; }));
  for (const auto& c : clients) {
    if (c.playerId < 0) continue;
    report.noticesDelivered += static_cast<std::uint64_t>(c.notices.load());
    report.noticesOwed += static_cast<std::uint64_t>(std::max(0, everyone - 1 - c.listed.load()));
  }
  const Histogram& h = shared->histogram;
  report.received = h.count.load();
  report.late = h.late.load();
  report.p50Us = h.PercentileUs(0.50);
  report.p99Us = h.PercentileUs(0.99);
  report.p999Us = h.PercentileUs(0.999);
  report.maxUs = h.maxNs.load() / 1000;
  report.newcomerReceived = shared->newcomer.count.load();
  report.newcomerP50Us = shared->newcomer.PercentileUs(0.50);
  report.newcomerP99Us = shared->newcomer.PercentileUs(0.99);
  std::tie(report.reliableReceived, report.duplicatesReceived) = driver->ReliableReceived();
  driver->Stop();
  return report;
}

}  // namespace bench
