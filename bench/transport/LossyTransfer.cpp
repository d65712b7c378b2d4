// A newcomer's big message over a lossy, delaying link: a server of our transport sends one
// 490,000-byte ReliableOrdered message to each client the moment it connects, through a UDP
// proxy in this process that delays every datagram by the given time each way and drops a
// seeded share of them in both directions. Prints, for each loss rate and dialect, each run's
// time from the send until the client holds the whole message, the bytes of data packets the
// proxy saw sent again (a sequence it had already carried from the server) against the
// payload, when its first data packet left (it waits for the address proof, so that is when
// the proof arrived), and whether the targets are met: at 5 % loss with 50 ms each way, every
// run within 1.4 s with resent bytes at most half the payload; at 5 % loss and any delay, the
// resent data datagrams at most twice the datagrams dropped.
//
// Usage: lossy_transfer [--runs N] [--delay-ms D] [--seed S] [--loss PERCENT]
//
// With LOSSY_TRACE set to a folder, each run writes every datagram the proxy saw to a file there
// (one line each: milliseconds since the proxy started, direction, kind, sequence or ack window
// start, whether it was dropped, whether it carried a sequence seen before).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IntFlags.h"
#include "platform/logging/Logger.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/wire/PacketProperty.h"

namespace {

using namespace platform::transport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPayload = 490'000;
constexpr double kTargetLoss = 0.05;
constexpr double kTargetSeconds = 1.4;
constexpr double kTargetResentShare = 0.5;
// Whatever the delay: loss recovery resends what the acks show missing, not copies of what
// arrived.
constexpr std::uint64_t kTargetResentPerDropped = 2;

int BindLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  const int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  return fd;
}

// Between one client and the server: each datagram is held for the delay, then forwarded or
// dropped by a seeded draw (each direction its own generator).
class DelayingProxy {
 public:
  DelayingProxy(std::uint16_t serverPort, std::uint32_t seed, double loss,
                std::chrono::milliseconds delay, Dialect dialect)
      : serverPort_(serverPort),
        toServerDraw_(seed),
        toClientDraw_(seed ^ 0x9e3779b9u),
        loss_(loss),
        delay_(delay),
        dialect_(dialect) {
    fd_ = BindLoopback(port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~DelayingProxy() {
    Stop();
    ::close(fd_);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Stops, then writes what passed to `path` (see the top of the file).
  void WriteTrace(const std::string& path) {
    Stop();
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    for (const auto& t : trace_) {
      std::fprintf(f, "%.3f %c %s %u %d %d\n", static_cast<double>(t.ns) / 1e6,
                   t.toClient ? 'c' : 's', std::string(PropertyName(t.property)).c_str(),
                   t.sequence, t.dropped ? 1 : 0, t.resent ? 1 : 0);
    }
    std::fclose(f);
  }
  std::uint16_t Port() const { return port_; }
  // Bytes of server data packets carrying a sequence already seen (resends), and of all.
  std::uint64_t ResentBytes() const { return resentBytes_; }
  std::uint64_t ResentDatagrams() const { return resentDatagrams_; }
  std::uint64_t DataBytes() const { return dataBytes_; }
  std::uint64_t Dropped() const { return dropped_; }
  // When the server's first data packet reached the proxy (zero: none yet). A newcomer is sent
  // only a few times what it sent until it proves its address, less than one fragment of the
  // message, so this is when its proof arrived.
  std::int64_t FirstDataNs() const { return firstDataNs_; }

 private:
  struct Traced {
    std::int64_t ns;
    bool toClient;
    PacketProperty property;
    unsigned sequence;
    bool dropped;
    bool resent;
  };
  struct Held {
    Clock::time_point due;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
  };

  void Run() {
    std::vector<std::uint8_t> buffer(2048);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(serverPort_);
    while (!stop_) {
      int timeoutMs = 5;
      if (!held_.empty()) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::microseconds>(held_.front().due - Clock::now());
        timeoutMs = static_cast<int>(std::clamp<std::int64_t>((wait.count() + 999) / 1000, 0, 5));
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) > 0) {
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof(from);
          const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) break;
          const bool fromServer = from.sin_port == server.sin_port;
          if (!fromServer) client_ = from;
          std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + n);
          const bool resent = fromServer && Observe(bytes);
          auto& draw = fromServer ? toClientDraw_ : toServerDraw_;
          const bool drop = std::uniform_real_distribution<double>(0, 1)(draw) < loss_;
          if (tracing_) Trace(bytes, fromServer, drop, resent);
          if (drop) {
            dropped_++;
            continue;
          }
          held_.push_back(
              Held{Clock::now() + delay_, fromServer ? client_ : server, std::move(bytes)});
        }
      }
      const auto now = Clock::now();
      while (!held_.empty() && held_.front().due <= now) {
        const auto& h = held_.front();
        ::sendto(fd_, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to),
                 sizeof(h.to));
        held_.pop_front();
      }
    }
  }

  // Data packets of the reliable channels from the server: [property|cn][sequence][channel].
  // Returns whether it carries a sequence seen before.
  bool Observe(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 4) return false;
    const auto property = DecodeProperty(dialect_, bytes[0]);
    if (!property ||
        (*property != PacketProperty::Channeled && *property != PacketProperty::ReliableMerged)) {
      return false;
    }
    const unsigned key = bytes[3] << 16 | bytes[1] | bytes[2] << 8;
    if (firstDataNs_ == 0) firstDataNs_ = Clock::now().time_since_epoch().count();
    dataBytes_ += bytes.size();
    if (!seen_.insert(key).second) {
      resentBytes_ += bytes.size();
      resentDatagrams_++;
      return true;
    }
    return false;
  }

  void Trace(const std::vector<std::uint8_t>& bytes, bool toClient, bool dropped, bool resent) {
    if (bytes.empty()) return;
    const auto property = DecodeProperty(dialect_, bytes[0]).value_or(PacketProperty::Count);
    const unsigned sequence = bytes.size() >= 3 ? (bytes[1] | bytes[2] << 8) : 0;
    trace_.push_back(
        Traced{(Clock::now() - start_).count(), toClient, property, sequence, dropped, resent});
  }

  const std::uint16_t serverPort_;
  std::mt19937 toServerDraw_;
  std::mt19937 toClientDraw_;
  const double loss_;
  const std::chrono::milliseconds delay_;
  const Dialect dialect_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in client_{};
  std::deque<Held> held_;
  std::set<unsigned> seen_;
  const bool tracing_ = std::getenv("LOSSY_TRACE") != nullptr;
  const Clock::time_point start_ = Clock::now();
  std::vector<Traced> trace_;
  std::atomic<std::uint64_t> resentBytes_{0};
  std::atomic<std::uint64_t> resentDatagrams_{0};
  std::atomic<std::uint64_t> dataBytes_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::int64_t> firstDataNs_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int TimeoutMs(std::int64_t next, std::int64_t now) {
  return static_cast<int>(std::clamp<std::int64_t>(next - now, 0, 5));
}

template <typename Endpoint>
void ServeOnce(Endpoint& e) {
  std::vector<pollfd> fds;
  for (const int fd : e.SocketFds()) {
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  }
  const std::int64_t next = e.Service();
  ::poll(fds.data(), fds.size(), TimeoutMs(next, e.NowMs()));
}

struct RunResult {
  bool whole = false;
  double seconds = 0;
  std::uint64_t resentBytes = 0;
  std::uint64_t resentPackets = 0;
  std::uint64_t resentDatagrams = 0;
  std::uint64_t dropped = 0;
  double proofSeconds = 0;
};

RunResult RunOnce(double loss, std::chrono::milliseconds delay, std::uint32_t seed,
                  Dialect dialect) {
  std::vector<std::uint8_t> payload(kPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>(i * 131 + i / 1000);
  }
  TransportOptions serverOptions;
  NetServer server(serverOptions);
  std::atomic<std::int64_t> sentNs{0};
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onPeerConnected = [&](const std::shared_ptr<NetPeer>& peer) {
    sentNs = Clock::now().time_since_epoch().count();
    peer->Send(payload, DeliveryMethod::ReliableOrdered);
  };
  server.SetEvents(events);
  RunResult result;
  if (!server.Start(0)) return result;
  DelayingProxy proxy(server.LocalPort(), seed, loss, delay, dialect);

  TransportOptions clientOptions;
  clientOptions.clientDialect = dialect;
  NetClient client(clientOptions);
  std::atomic<std::int64_t> receivedNs{0};
  std::atomic<bool> whole{false};
  ClientEvents clientEvents;
  clientEvents.onMessageReceived = [&](std::span<const std::uint8_t> m, std::uint8_t,
                                       DeliveryMethod) {
    receivedNs = Clock::now().time_since_epoch().count();
    whole = m.size() == payload.size() && std::equal(m.begin(), m.end(), payload.begin());
  };
  client.SetEvents(clientEvents);

  std::atomic<bool> stop{false};
  std::thread serverThread([&] {
    while (!stop) ServeOnce(server);
  });
  client.Connect(Endpoint::Loopback4(proxy.Port()), std::span<const std::uint8_t>{});
  const auto deadline = Clock::now() + 30s;
  while (receivedNs == 0 && Clock::now() < deadline) ServeOnce(client);
  stop = true;
  serverThread.join();
  const auto stats = server.Statistics();
  result.whole = whole;
  result.seconds = receivedNs > 0 ? static_cast<double>(receivedNs - sentNs) / 1e9 : -1;
  result.resentBytes = proxy.ResentBytes();
  result.resentPackets = stats.packetsResent;
  result.resentDatagrams = proxy.ResentDatagrams();
  result.dropped = proxy.Dropped();
  result.proofSeconds =
      proxy.FirstDataNs() > 0 ? static_cast<double>(proxy.FirstDataNs() - sentNs) / 1e9 : -1;
  client.Stop();
  server.Stop();
  if (const char* folder = std::getenv("LOSSY_TRACE")) {
    proxy.WriteTrace(std::string(folder) + "/trace-" + (dialect == Dialect::V1 ? "1" : "2") + "-" +
                     std::to_string(static_cast<int>(loss * 100 + 0.5)) + "-" +
                     std::to_string(delay.count()) + "-" + std::to_string(seed) + ".txt");
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Error);
  int runs = 5;
  int delayMs = 50;
  int seed = 20261217;
  int onlyLoss = -1;
  const bench::IntFlag known[] = {{"--runs", bench::Store(runs, 100)},
                                  {"--delay-ms", bench::Store(delayMs, 1000)},
                                  {"--seed", bench::Store(seed, 1 << 30)},
                                  {"--loss", bench::Store(onlyLoss, 100), true}};
  if (!bench::ParseIntFlags(argc, argv, known)) {
    std::fprintf(stderr,
                 "usage: lossy_transfer [--runs N] [--delay-ms D] [--seed S] [--loss PERCENT]\n");
    return 2;
  }
  std::printf("%zu bytes ReliableOrdered to a newcomer, %d ms each way, loss both ways\n", kPayload,
              delayMs);
  bool met = true;
  bool targetRows = false;
  bool resendRows = false;
  bool resendsMet = true;
  for (const double loss : {0.0, 0.01, 0.05, 0.10}) {
    if (onlyLoss >= 0 && static_cast<int>(loss * 100 + 0.5) != onlyLoss) continue;
    for (const Dialect dialect : {Dialect::V1, Dialect::V2}) {
      std::vector<double> times;
      double worstResent = 0;
      double worstProof = 0;
      std::uint64_t resentDatagrams = 0;
      std::uint64_t dropped = 0;
      int within = 0;
      for (int run = 0; run < runs; ++run) {
        const auto r = RunOnce(loss, std::chrono::milliseconds(delayMs),
                               static_cast<std::uint32_t>(seed + run), dialect);
        const double share = static_cast<double>(r.resentBytes) / kPayload;
        std::printf(
            "  loss %4.1f %%  %s  run %d: %s in %.3f s, resent %llu datagrams, %7llu bytes (%.2f "
            "of "
            "the payload; the server counted %llu resends), %llu datagrams dropped, first data "
            "(the address proof) after %.3f s\n",
            loss * 100, dialect == Dialect::V1 ? "1.x" : "2.x", run + 1,
            r.whole ? "whole" : "NOT whole", r.seconds,
            static_cast<unsigned long long>(r.resentDatagrams),
            static_cast<unsigned long long>(r.resentBytes), share,
            static_cast<unsigned long long>(r.resentPackets),
            static_cast<unsigned long long>(r.dropped), r.proofSeconds);
        resentDatagrams += r.resentDatagrams;
        dropped += r.dropped;
        worstProof = std::max(worstProof, r.proofSeconds);
        if (r.whole && r.seconds <= kTargetSeconds) within++;
        times.push_back(r.whole ? r.seconds : 1e9);
        worstResent = std::max(worstResent, share);
        if (!r.whole) met = false;
      }
      std::sort(times.begin(), times.end());
      std::printf(
          "  loss %4.1f %%  %s  median %.3f s, worst %.3f s, %d of %d within %.1f s, worst resent "
          "%.2f of the payload, latest first data %.3f s, resent datagrams %.2f x those dropped\n",
          loss * 100, dialect == Dialect::V1 ? "1.x" : "2.x", times[times.size() / 2], times.back(),
          within, runs, kTargetSeconds, worstResent, worstProof,
          static_cast<double>(resentDatagrams) /
              static_cast<double>(std::max<std::uint64_t>(dropped, 1)));
      if (loss == kTargetLoss && delayMs == 50) {
        targetRows = true;
        met = met && times.back() <= kTargetSeconds && worstResent <= kTargetResentShare;
      }
      if (loss == kTargetLoss) {
        resendRows = true;
        resendsMet = resendsMet && resentDatagrams <= kTargetResentPerDropped * dropped;
      }
    }
  }
  std::printf(
      "target (at 5 %% loss, 50 ms each way: every run within %.1f s, resent bytes at most %.1f of "
      "the payload; every run whole): %s\n",
      kTargetSeconds, kTargetResentShare,
      !targetRows ? "not measured"
      : met       ? "met"
                  : "NOT met");
  std::printf(
      "target (at 5 %% loss: resent datagrams at most %llu x those dropped, both ways, "
      "over each row's runs): %s\n",
      static_cast<unsigned long long>(kTargetResentPerDropped),
      !resendRows  ? "not measured"
      : resendsMet ? "met"
                   : "NOT met");
  return 0;
}
