// Where a server's datagrams leave with the sender thread used only while the endpoint is
// behind (SendThreadUse::WhileBehind, the relay's choice): a light load's leave on the owner's
// thread, as without a sender thread, so they cost no hand-over and wait for no other thread;
// a pass that finds a flood waiting hands its batches over; and whichever way they leave,
// every peer's messages arrive once and in order.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "CoreTaken.h"
#include "TestSupport.h"
#include "ThreadNames.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {
namespace send_path {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kClients = 4;
constexpr std::size_t kMessageSize = 400;
// Messages each client sends at once while the flood runs: several reliable windows.
constexpr std::uint32_t kBurst = 300;
// Round trips with one message in flight.
constexpr std::uint32_t kRoundTrips = 50;

std::vector<std::uint8_t> Numbered(std::uint32_t n) {
  std::vector<std::uint8_t> bytes(kMessageSize, static_cast<std::uint8_t>(n));
  wire::StoreU32(bytes.data(), n);
  return bytes;
}

// A client whose every ReliableOrdered message the server sends back: the numbers it got.
class EchoClient {
 public:
  EchoClient() {
    ClientEvents events;
    events.onMessageReceived = [this](std::span<const std::uint8_t> m, std::uint8_t,
                                      DeliveryMethod) {
      std::lock_guard lock(mutex_);
      const std::uint32_t n = m.size() == kMessageSize ? wire::LoadU32(m.data()) : ~0u;
      if (m.size() != kMessageSize || m.back() != static_cast<std::uint8_t>(n)) intact_ = false;
      echoes_.push_back(n);
    };
    events.onConnected = [this](const std::shared_ptr<NetPeer>&) {
      std::lock_guard lock(mutex_);
      connected_ = true;
    };
    events.onDisconnected = [this](DisconnectReason, std::span<const std::uint8_t>) {
      std::lock_guard lock(mutex_);
      ended_ = true;
    };
    client_.SetEvents(events);
  }
  ~EchoClient() { client_.Stop(); }

  // Its own side has the server's accept: only then does it take sends (the server counts the
  // connection as soon as it accepts, before the accept arrives).
  bool Connected() {
    std::lock_guard lock(mutex_);
    return connected_;
  }

  bool Connect(std::uint16_t port) {
    return client_.Connect(Endpoint::Loopback4(port), std::vector<std::uint8_t>{1});
  }
  // Sends numbers [from, to).
  bool Send(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t n = from; n < to; ++n) {
      if (!client_.Send(Numbered(n), DeliveryMethod::ReliableOrdered)) return false;
    }
    client_.Wake();
    return true;
  }
  std::size_t Echoes() {
    std::lock_guard lock(mutex_);
    return echoes_.size();
  }
  // Every number [0, count) once, in order, intact, and the connection still up.
  bool GotInOrder(std::uint32_t count) {
    std::lock_guard lock(mutex_);
    if (!intact_ || ended_ || echoes_.size() != count) return false;
    for (std::uint32_t n = 0; n < count; ++n) {
      if (echoes_[n] != n) return false;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> echoes_;
  bool intact_ = true;
  bool connected_ = false;
  bool ended_ = false;
  Threaded<NetClient> client_;
};

// Datagrams of an unknown kind from a bare socket, as fast as it can send them, while it
// lives: a socket that never empties. Each is read and refused at its first byte.
class Flood {
 public:
  explicit Flood(std::uint16_t port)
      : thread_([this, port] {
          const transport_test::Bytes junk{0x1f};
          while (!stop_.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 256; ++i) socket_.SendTo(port, junk);
            std::this_thread::yield();
          }
        }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  transport_test::RawUdp socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SendPath, WhileBehindALightLoadLeavesOnTheOwnersThreadAndAFloodHandsBatchesOverInOrder) {
  TransportOptions options;
  options.sendThread = SendThreadUse::WhileBehind;
  NetServer server(options);
  std::size_t connected = 0;
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onPeerConnected = [&](const std::shared_ptr<NetPeer>&) { ++connected; };
  events.onMessageReceived = [](const std::shared_ptr<NetPeer>& p, std::span<const std::uint8_t> m,
                                std::uint8_t,
                                DeliveryMethod) { p->Send(m, DeliveryMethod::ReliableOrdered); };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0)) << server.LastError();

  const auto serveUntil = [&](auto done, std::chrono::milliseconds wait) {
    return transport_test::ServeServerUntil(server, done, wait);
  };
  // One message in flight per round trip, from the first client.
  const auto roundTrips = [&](EchoClient& client, std::uint32_t from, std::uint32_t count) {
    for (std::uint32_t n = from; n < from + count; ++n) {
      if (!client.Send(n, n + 1)) return false;
      if (!serveUntil([&] { return client.Echoes() == n + 1; }, 10s)) return false;
    }
    return true;
  };

  std::vector<std::unique_ptr<EchoClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<EchoClient>());
    ASSERT_TRUE(clients.back()->Connect(server.LocalPort()));
  }
  const auto everyClientConnected = [&] {
    return connected == kClients && std::all_of(clients.begin(), clients.end(),
                                                [](const auto& c) { return c->Connected(); });
  };
  ASSERT_TRUE(serveUntil(everyClientConnected, 10s));
  ASSERT_TRUE(transport_test::ThreadNamed("net-send").has_value()) << "the sender thread runs";

  // Light: never behind, so nothing is handed over.
  ASSERT_TRUE(roundTrips(*clients[0], 0, kRoundTrips));
  EXPECT_EQ(server.Statistics().sendBatchesHanded, 0u);

  // Flooded: the passes read full batches, and what they send goes through the thread.
  {
    Flood flood(server.LocalPort());
    for (std::size_t i = 0; i < kClients; ++i) {
      const std::uint32_t from = i == 0 ? kRoundTrips : 0;
      ASSERT_TRUE(clients[i]->Send(from, from + kBurst));
    }
    const auto allEchoed = [&] {
      for (std::size_t i = 0; i < kClients; ++i) {
        const std::size_t want = kBurst + (i == 0 ? kRoundTrips : 0);
        if (clients[i]->Echoes() < want) return false;
      }
      return server.Statistics().sendBatchesHanded > 0;
    };
    ASSERT_TRUE(serveUntil(allEchoed, 60s))
        << "batches handed over: " << server.Statistics().sendBatchesHanded;
  }
  // The flood's rest read, and what was handed sent (the ring empty again).
  ASSERT_TRUE(serveUntil(
      [&] {
        pollfd p{server.SocketFds()[0], POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
      },
      30s));
  // A few round trips for the thread to send what it still has: until then the owner's
  // batches follow the handed ones through it.
  constexpr std::uint32_t kSettle = 3;
  ASSERT_TRUE(roundTrips(*clients[0], kRoundTrips + kBurst, kSettle));
  const std::uint64_t handed = server.Statistics().sendBatchesHanded;

  // Light again: back on the owner's thread.
  ASSERT_TRUE(roundTrips(*clients[0], kRoundTrips + kBurst + kSettle, kRoundTrips));
  EXPECT_EQ(server.Statistics().sendBatchesHanded, handed);

  EXPECT_TRUE(clients[0]->GotInOrder(2 * kRoundTrips + kBurst + kSettle));
  for (std::size_t i = 1; i < kClients; ++i) {
    EXPECT_TRUE(clients[i]->GotInOrder(kBurst)) << "client " << i;
  }
  EXPECT_EQ(server.Statistics().sendQueueFullWaits, 0u);
  server.Stop();
}

// Records the numbers of the Unreliable messages it gets, as they arrive: the order in which
// the server's datagrams left (loopback keeps it, and nothing reorders unreliable messages).
class ArrivalClient {
 public:
  ArrivalClient() : client_(LongTimeout()) {
    ClientEvents events;
    events.onMessageReceived = [this](std::span<const std::uint8_t> m, std::uint8_t,
                                      DeliveryMethod method) {
      if (method != DeliveryMethod::Unreliable || m.size() != 4) return;
      std::lock_guard lock(mutex_);
      arrived_.push_back(wire::LoadU32(m.data()));
    };
    client_.SetEvents(events);
  }
  ~ArrivalClient() { client_.Stop(); }

  bool Connect(std::uint16_t port) {
    return client_.Connect(Endpoint::Loopback4(port), std::vector<std::uint8_t>{1});
  }
  // Whether a message numbered `n` or later arrived.
  bool GotFrom(std::uint32_t n) {
    std::lock_guard lock(mutex_);
    return std::any_of(arrived_.begin(), arrived_.end(), [n](std::uint32_t m) { return m >= n; });
  }
  std::vector<std::uint32_t> Arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

  static TransportOptions LongTimeout() {
    TransportOptions options;
    // A starved sender thread sends no pings for a while: no side may time the other out.
    options.disconnectTimeoutMs = 300'000;
    return options;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint32_t> arrived_;
  Threaded<NetClient> client_;
};

// While the batches a flood's passes handed over still wait in the sender thread's ring, the
// passes after the flood, no longer behind, must not send on the owner's thread: their
// datagrams would overtake the ones waiting. The thread is starved (it runs only when its core
// is otherwise idle) so that batches still wait when the flood ends; the peer's Unreliable
// messages, one a pass, must arrive in the order they were sent.
TEST(SendPath, APeersDatagramsKeepTheirOrderWhenThePassesStopHandingBatchesOver) {
  if (!transport_test::CanLeaveIdlePolicy()) {
    GTEST_SKIP() << "no right to give a thread its policy back";
  }
  TransportOptions options = ArrivalClient::LongTimeout();
  options.sendThread = SendThreadUse::WhileBehind;
  NetServer server(options);
  std::shared_ptr<NetPeer> peer;
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onPeerConnected = [&](const std::shared_ptr<NetPeer>& p) { peer = p; };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0)) << server.LastError();
  const auto serveUntil = [&](auto done, std::chrono::milliseconds wait) {
    return transport_test::ServeServerUntil(server, done, wait);
  };

  ArrivalClient client;
  ASSERT_TRUE(client.Connect(server.LocalPort()));
  ASSERT_TRUE(serveUntil([&] { return peer != nullptr; }, 10s));
  std::uint32_t next = 0;
  // One message before each pass.
  const auto sendOne = [&] {
    std::array<std::uint8_t, 4> bytes{};
    wire::StoreU32(bytes.data(), next++);
    (void)peer->Send(bytes, DeliveryMethod::Unreliable);
  };
  // Proven (an unproven peer is sent no Unreliable message): they arrive.
  ASSERT_TRUE(serveUntil(
      [&] {
        sendOne();
        return !client.Arrived().empty();
      },
      10s));
  const auto sender = transport_test::ThreadNamed("net-send");
  ASSERT_TRUE(sender.has_value()) << "the endpoint runs its sends on a thread named net-send";

  constexpr int kRounds = 3;
  constexpr std::uint64_t kHandedPerRound = 16;
  constexpr std::uint32_t kPassesAfter = 50;
  for (int round = 0; round < kRounds; ++round) {
    transport_test::CoreTaken taken(*sender);
    ASSERT_TRUE(taken.Ok());
    {
      Flood flood(server.LocalPort());
      const std::uint64_t handed = server.Statistics().sendBatchesHanded + kHandedPerRound;
      ASSERT_TRUE(serveUntil(
          [&] {
            sendOne();
            return server.Statistics().sendBatchesHanded >= handed;
          },
          60s))
          << "round " << round << ": " << server.Statistics().sendBatchesHanded << " handed";
    }
    // The flood's rest read; then passes that read little.
    ASSERT_TRUE(serveUntil(
        [&] {
          sendOne();
          pollfd p{server.SocketFds()[0], POLLIN, 0};
          return ::poll(&p, 1, 0) == 0;
        },
        30s));
    const std::uint32_t until = next + kPassesAfter;
    ASSERT_TRUE(serveUntil(
        [&] {
          sendOne();
          return next >= until;
        },
        30s));
    ASSERT_TRUE(taken.Restore()) << "the sender's policy given back";
  }

  // Everything waiting has left once a message sent after the last round arrives.
  const std::uint32_t after = next;
  ASSERT_TRUE(serveUntil(
      [&] {
        sendOne();
        return client.GotFrom(after);
      },
      30s));
  const std::vector<std::uint32_t> arrived = client.Arrived();
  const auto overtaken = std::adjacent_find(
      arrived.begin(), arrived.end(), [](std::uint32_t a, std::uint32_t b) { return b <= a; });
  EXPECT_EQ(overtaken, arrived.end())
      << *overtaken << " arrived before " << *(overtaken + 1) << ", at "
      << overtaken - arrived.begin() << " of " << arrived.size();
  server.Stop();
}

}  // namespace
}  // namespace send_path
}  // namespace platform::transport
