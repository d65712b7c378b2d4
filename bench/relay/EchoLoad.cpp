/*
 * RunEchoLoad splits the clients over EchoThread loops and steers them through one shared phase:
 * connect, join for the reliable load, run, stop. Each loop services its own transports, and once
 * the phase is Running every counted message is answered with a new one, which keeps the window
 * full. The calling thread only sets the phase, waits on the shared counters and opens the
 * measured window. The per-client counts are plain integers, so they are summed after the loops
 * have been joined.
 */
#include "EchoLoad.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "AreaLoadClients.h"
#include "PingEcho.h"
#include "multiplayer/CustomRelayEventHeader.h"
#include "multiplayer/RelayControlMessages.h"
#include "platform/io/ByteWriter.h"
#include "platform/transport/NetClient.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using platform::transport::DeliveryMethod;

constexpr std::uint8_t kHandshakeCode = 255;
constexpr std::uint8_t kAreaCode = 253;
constexpr std::size_t kHandshakePlayerAt = 19;
// An unreliable client that heard nothing for this long takes its window as lost.
constexpr auto kLostAfter = std::chrono::milliseconds(200);
constexpr auto kConnectWait = std::chrono::seconds(20);

enum class Phase { Connecting, Joining, Running, Stopping };

// Belongs to one EchoThread while the loops run. playerId stays -1 until the handshake message
// arrives, and SendOne and Join do nothing for such a client.
struct EchoClient {
  platform::transport::NetClient transport;
  int playerId = -1;
  bool joined = false;
  std::uint64_t received = 0;
  std::uint64_t refilled = 0;
  // Also set by Fill, so the wait for lost messages starts over with each refill.
  Clock::time_point lastReceived{};
};

// RunEchoLoad writes phase and measuring; the loops read them and count up greeted and joined,
// once per client.
struct Shared {
  std::atomic<Phase> phase{Phase::Connecting};
  std::atomic<bool> measuring{false};
  std::atomic<int> greeted{0};
  std::atomic<int> joined{0};
};

class EchoThread {
 public:
  // Takes clients first to last - 1. config and shared are kept by reference and must outlive the
  // loop.
  EchoThread(const EchoLoadConfig& config, Shared& shared, int first, int last)
      : config_(config), shared_(shared), first_(first) {
    for (int i = first; i < last; ++i) {
      auto client = std::make_unique<EchoClient>();
      platform::transport::ClientEvents events;
      // The handler keeps this pointer. It stays good while clients_ grows, because the vector
      // moves the unique_ptr and not the client.
      EchoClient* c = client.get();
      events.onMessageReceived = [this, c](std::span<const std::uint8_t> m, std::uint8_t,
                                           DeliveryMethod) { OnMessage(*c, m); };
      client->transport.SetEvents(events);
      clients_.push_back(std::move(client));
    }
  }

  void Run(std::uint16_t port, const std::function<std::vector<std::uint8_t>(int)>& data) {
    std::vector<pollfd> fds;
    for (std::size_t k = 0; k < clients_.size(); ++k) {
      auto& c = *clients_[k];
      const auto request = data(first_ + static_cast<int>(k));
      // A client that fails to connect gets no poll entry but stays in clients_, so the indexes
      // still match the connect data.
      if (!c.transport.Connect(platform::transport::Endpoint::Loopback4(port), request)) continue;
      fds.push_back(pollfd{c.transport.SocketFds()[0], POLLIN, 0});
    }
    // These two make each phase's opening step run once per loop, although the phase is read on
    // every pass.
    bool joinSent = false;
    bool started = false;
    while (shared_.phase.load() != Phase::Stopping) {
      const Phase phase = shared_.phase.load();
      if (phase == Phase::Joining && !joinSent) {
        joinSent = true;
        for (std::size_t k = 0; k < clients_.size(); ++k) Join(*clients_[k], k);
      }
      if (phase == Phase::Running && !started) {
        started = true;
        for (auto& c : clients_) Fill(*c);
      }
      std::int64_t next = INT64_MAX;
      // The earliest time at which one of the transports wants to be serviced again.
      for (auto& c : clients_) next = std::min(next, c->transport.Service());
      if (started && !config_.reliable) {
        const auto now = Clock::now();
        for (auto& c : clients_) {
          if (now - c->lastReceived < kLostAfter) continue;
          // Counts from the start of Running, warmup included, whereas received counts only in the
          // measured window.
          c->refilled += static_cast<std::uint64_t>(config_.window);
          Fill(*c);
        }
      }
      const std::int64_t nowMs = clients_.empty() ? 0 : clients_[0]->transport.NowMs();
      // At most 2 ms, so a phase change is noticed soon even with silent sockets: a next service
      // 50 ms away still waits 2, one already due waits 0.
      const auto timeout = std::clamp<std::int64_t>(next - nowMs, 0, 2);
      ::poll(fds.data(), fds.size(), static_cast<int>(timeout));
    }
    for (auto& c : clients_) {
      c->transport.Disconnect();
      c->transport.Service();
      c->transport.Stop();
    }
  }

  std::uint64_t Received() const {
    std::uint64_t total = 0;
    for (const auto& c : clients_) total += c->received;
    return total;
  }
  std::uint64_t Refilled() const {
    std::uint64_t total = 0;
    for (const auto& c : clients_) total += c->refilled;
    return total;
  }

 private:
  void OnMessage(EchoClient& c, std::span<const std::uint8_t> m) {
    if (m.empty()) return;
    // The id is two bytes, low byte first: 0x02 then 0x01 gives 258. The size check covers both
    // bytes, and the playerId test keeps a client from being greeted twice.
    if (m[0] == kHandshakeCode && c.playerId < 0 && m.size() >= kHandshakePlayerAt + 2) {
      c.playerId = m[kHandshakePlayerAt] | m[kHandshakePlayerAt + 1] << 8;
      shared_.greeted.fetch_add(1);
      return;
    }
    if (m[0] == kAreaCode && !c.joined) {
      c.joined = true;
      shared_.joined.fetch_add(1);
      return;
    }
    // Only the message kind of the configured mode counts; others are dropped without an answer,
    // so they can't enlarge the window.
    const bool echo = !config_.reliable && m[0] == kPingEchoCode;
    const bool event = config_.reliable && m[0] == kEventCode;
    if (!echo && !event) return;
    c.lastReceived = Clock::now();
    if (shared_.measuring.load(std::memory_order_relaxed)) c.received++;
    // One out for each one in. Outside Running nothing is sent back, so the exchange dies out at
    // the end.
    if (shared_.phase.load(std::memory_order_relaxed) == Phase::Running) SendOne(c);
  }

  void Join(EchoClient& c, std::size_t k) {
    // The area follows from the global index, so a pair split over two loops still meets. With 6
    // clients on 4 threads, client 1 is k = 0 of the loop with first_ = 1 and gets area 1, like
    // client 0.
    if (!config_.reliable || c.playerId < 0) return;
    // Pairs: clients 2j and 2j+1 share area j + 1.
    const auto area = static_cast<std::uint16_t>((first_ + static_cast<int>(k)) / 2 + 1);
    platform::io::ByteWriter join;
    multiplayer::RequestAreaMessage{multiplayer::PlayerId(static_cast<std::uint16_t>(c.playerId)),
                                    true, multiplayer::AreaId(area)}
        .Write(join);
    c.transport.Send(join.Data(), DeliveryMethod::ReliableOrdered);
    c.transport.Flush();
  }

  void Fill(EchoClient& c) {
    c.lastReceived = Clock::now();
    for (int w = 0; w < config_.window; ++w) SendOne(c);
    c.transport.Flush();
  }

  // Leaves flushing to the caller: Fill flushes once for the whole window. writer_ is reused for
  // each message and each client of the loop, so Send must be done with the bytes when it returns.
  void SendOne(EchoClient& c) {
    if (c.playerId < 0) return;
    writer_.Reset();
    if (config_.reliable) {
      multiplayer::PutCustomRelayEventHeader(
          writer_, static_cast<multiplayer::RelayMessageCode>(kEventCode),
          multiplayer::PlayerId(static_cast<std::uint16_t>(c.playerId)),
          multiplayer::RelayEventTarget::AreaOfInterestOthers);
      writer_.WriteI64(0);
      c.transport.Send(writer_.Data(), DeliveryMethod::ReliableOrdered);
    } else {
      writer_.WriteU8(kPingEchoCode);
      writer_.WriteI64(0);
      c.transport.Send(writer_.Data(), DeliveryMethod::Unreliable);
    }
  }

  const EchoLoadConfig& config_;
  Shared& shared_;
  const int first_;
  std::vector<std::unique_ptr<EchoClient>> clients_;
  platform::io::ByteWriter writer_;
};

// Checks done before the deadline, so a condition that already holds succeeds even when time is
// up. RunEchoLoad ignores a false and goes on with the clients that made it.
template <class F>
bool WaitUntil(Clock::time_point deadline, F done) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

EchoLoadResult RunEchoLoad(std::uint16_t port, const EchoLoadConfig& config,
                           const std::function<std::vector<std::uint8_t>(int)>& connectData,
                           const std::function<void(bool)>& measuring) {
  Shared shared;
  // More threads than clients would leave empty loops: 2 clients with 4 threads run on 2.
  const int threads = std::clamp(config.threads, 1, std::max(config.clients, 1));
  std::vector<std::unique_ptr<EchoThread>> loops;
  for (int t = 0; t < threads; ++t) {
    // Neighbouring ranges share their bound, so no client is skipped or doubled: 8 clients on 3
    // threads give 0-2, 2-5 and 5-8, the end excluded.
    loops.push_back(std::make_unique<EchoThread>(config, shared, config.clients * t / threads,
                                                 config.clients * (t + 1) / threads));
  }
  std::vector<std::jthread> running;
  for (auto& loop : loops)
    running.emplace_back([&loop, port, &connectData] { loop->Run(port, connectData); });
  EchoLoadResult result;
  WaitUntil(Clock::now() + kConnectWait, [&] { return shared.greeted.load() == config.clients; });
  if (config.reliable) {
    shared.phase = Phase::Joining;
    // Compared with greeted and not with config.clients, since a client without a player id sends
    // no join.
    WaitUntil(Clock::now() + kConnectWait,
              [&] { return shared.joined.load() == shared.greeted.load(); });
  }
  result.greeted = shared.greeted.load();
  result.joined = shared.joined.load();
  shared.phase = Phase::Running;
  std::this_thread::sleep_for(std::chrono::duration<double>(config.warmupSeconds));
  measuring(true);
  const auto start = Clock::now();
  // Set after the callback and the clock reading, so the time measuring(true) takes stays out of
  // the window.
  shared.measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(config.seconds));
  shared.measuring = false;
  // The time that really passed, since the sleep may overrun config.seconds.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  measuring(false);
  shared.phase = Phase::Stopping;
  // Destroying the jthreads joins them, and only then may the plain counters be read.
  running.clear();
  for (const auto& loop : loops) {
    result.received += loop->Received();
    result.refilled += loop->Refilled();
  }
  return result;
}

}  // namespace bench
