// A running endpoint whose sender thread falls behind: the thread loses its core to a busy
// one (pinned to the same core, at the lowest policy: what a loaded machine does to it at
// worst) while the endpoint fans a burst out to its peers. The ring fills, the endpoint holds
// its peers' flushes back and goes on reading without ever waiting for the thread; once the
// thread runs again every reliable message arrives once and in order, and no connection ends.
// Nothing here depends on how long the thread is starved or how fast the machine is: the
// connections outlast any wait the deadlines allow, and the checks are of what the endpoint
// promises, not of when its passes ran.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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
// Named, so that a unity batch of these tests does not mix its helpers with another file's.
namespace sender_behind {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceivers = 12;
// Numbered reliable messages per receiver, several windows' worth.
constexpr std::uint32_t kReliablePerPeer = 300;
constexpr std::size_t kReliableSize = 900;
// The burst beside them: a datagram each, more than the ring's batches hold in all.
constexpr std::uint32_t kUnreliablePerPeer = 700;
constexpr std::size_t kUnreliableSize = 1000;
// Longer than every deadline below together: a starved sender sends no pings or acks, and a
// connection that timed out meanwhile would say nothing about the send path.
constexpr int kLongTimeoutMs = 300'000;

std::vector<std::uint8_t> Numbered(std::uint32_t n, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  wire::StoreU32(bytes.data(), n);
  for (std::size_t b = 4; b < size; ++b) bytes[b] = static_cast<std::uint8_t>(n + b);
  return bytes;
}

bool IsNumbered(std::span<const std::uint8_t> m, std::uint32_t n) {
  if (m.size() < 4 || wire::LoadU32(m.data()) != n) return false;
  for (std::size_t b = 4; b < m.size(); ++b) {
    if (m[b] != static_cast<std::uint8_t>(n + b)) return false;
  }
  return true;
}

// What one client saw.
struct Log {
  std::mutex mutex;
  std::vector<std::uint32_t> reliable;
  bool intact = true;
  std::uint32_t unreliable = 0;
  std::uint32_t lastUnreliable = 0;
  bool unreliableInOrder = true;
  std::optional<DisconnectReason> end;
};

TransportOptions LongTimeout() {
  TransportOptions options;
  options.disconnectTimeoutMs = kLongTimeoutMs;
  return options;
}

class Client {
 public:
  Client() : client_(LongTimeout()) {
    ClientEvents events;
    events.onMessageReceived = [this](std::span<const std::uint8_t> m, std::uint8_t,
                                      DeliveryMethod method) {
      std::lock_guard lock(log_.mutex);
      const std::uint32_t n = m.size() >= 4 ? wire::LoadU32(m.data()) : ~0u;
      if (method == DeliveryMethod::Unreliable) {
        if (log_.unreliable > 0 && n <= log_.lastUnreliable) log_.unreliableInOrder = false;
        log_.lastUnreliable = n;
        log_.unreliable++;
        return;
      }
      if (!IsNumbered(m, n)) log_.intact = false;
      log_.reliable.push_back(n);
    };
    events.onDisconnected = [this](DisconnectReason reason, std::span<const std::uint8_t>) {
      std::lock_guard lock(log_.mutex);
      log_.end = reason;
    };
    client_.SetEvents(events);
  }
  ~Client() { client_.Stop(); }

  bool Connect(std::uint16_t port) {
    return client_.Connect(Endpoint::Loopback4(port), std::vector<std::uint8_t>{1});
  }
  template <class F>
  auto With(F f) {
    std::lock_guard lock(log_.mutex);
    return f(log_);
  }
  Threaded<NetClient>& Transport() { return client_; }

 private:
  Log log_;
  Threaded<NetClient> client_;
};

TEST(SenderBehind, AStarvedSenderHoldsFlushesBackWhileTheEndpointReadsAndNothingIsLost) {
  if (!transport_test::CanLeaveIdlePolicy())
    GTEST_SKIP() << "no right to give a thread its policy back";
  TransportOptions options = LongTimeout();
  options.sendThread = SendThreadUse::Always;
  NetServer server(options);
  std::vector<std::shared_ptr<NetPeer>> peers;
  std::vector<std::uint32_t> pings;
  std::optional<TransportStatistics> atPing;
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onPeerConnected = [&](const std::shared_ptr<NetPeer>& p) { peers.push_back(p); };
  events.onMessageReceived = [&](const std::shared_ptr<NetPeer>& p, std::span<const std::uint8_t> m,
                                 std::uint8_t, DeliveryMethod) {
    // The pinger's numbered message: noted as read, and answered.
    if (m.size() < 4) return;
    pings.push_back(wire::LoadU32(m.data()));
    atPing = server.Statistics();
    p->Send(m, DeliveryMethod::ReliableOrdered);
  };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0));

  const auto serveUntil = [&](auto done, std::chrono::milliseconds wait) {
    return transport_test::ServeServerUntil(server, done, wait);
  };

  std::vector<std::unique_ptr<Client>> receivers;
  for (std::size_t i = 0; i < kReceivers; ++i) {
    receivers.push_back(std::make_unique<Client>());
    ASSERT_TRUE(receivers.back()->Connect(server.LocalPort()));
  }
  Client pinger;
  ASSERT_TRUE(pinger.Connect(server.LocalPort()));
  ASSERT_TRUE(serveUntil([&] { return peers.size() == kReceivers + 1; }, 5s));
  // Every peer proven (an unproven one is sent no Unreliable message): one arrives at each.
  for (auto& peer : peers) ASSERT_TRUE(peer->Send(Numbered(0, 8), DeliveryMethod::Unreliable));
  const auto allGotOne = [&] {
    if (pinger.With([](Log& log) { return log.unreliable; }) == 0) return false;
    for (auto& c : receivers) {
      if (c->With([](Log& log) { return log.unreliable; }) == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(serveUntil(allGotOne, 5s));
  const auto sender = transport_test::ThreadNamed("net-send");
  ASSERT_TRUE(sender.has_value()) << "the endpoint runs its sends on a thread named net-send";

  {
    transport_test::CoreTaken taken(*sender);
    ASSERT_TRUE(taken.Ok());
    for (auto& peer : peers) {
      for (std::uint32_t n = 0; n < kReliablePerPeer; ++n) {
        ASSERT_TRUE(peer->Send(Numbered(n, kReliableSize), DeliveryMethod::ReliableOrdered));
      }
      for (std::uint32_t n = 1; n <= kUnreliablePerPeer; ++n) {
        ASSERT_TRUE(peer->Send(Numbered(n, kUnreliableSize), DeliveryMethod::Unreliable));
      }
    }
    // The ring fills and the endpoint holds its peers back. The burst is more than the ring
    // holds; should the starved thread still keep up, more of it follows until it does not.
    std::uint32_t next = kUnreliablePerPeer + 1;
    const auto heldBack = [&] {
      if (server.Statistics().sendFlushesHeldBack > 0) return true;
      for (auto& peer : peers) {
        if (!peer->Send(Numbered(next, kUnreliableSize), DeliveryMethod::Unreliable)) break;
      }
      ++next;
      return false;
    };
    ASSERT_TRUE(serveUntil(heldBack, 60s))
        << "the sender never fell behind: " << server.Statistics().sendBatchesHanded
        << " batches handed";
    // ... and still reads, while the thread is starved: a message sent now reaches the owner,
    // which has never waited for the thread's ring.
    const std::vector<std::uint8_t> ping = Numbered(0xC0FFEE, 16);
    ASSERT_TRUE(pinger.Transport().Send(ping, DeliveryMethod::ReliableOrdered));
    pinger.Transport().Wake();
    ASSERT_TRUE(serveUntil([&] { return !pings.empty(); }, 60s));
    EXPECT_EQ(pings, std::vector<std::uint32_t>{0xC0FFEE});
    ASSERT_TRUE(atPing.has_value());
    EXPECT_GT(atPing->sendFlushesHeldBack, 0u);
    EXPECT_EQ(atPing->sendQueueFullWaits, 0u) << "the owner waited for the starved thread";
    ASSERT_TRUE(taken.Restore()) << "the sender's policy given back";
  }

  // Once the sender runs again everything arrives: each reliable message once, in order.
  const auto done = [&] {
    for (auto& c : receivers) {
      if (c->With([](Log& log) { return log.reliable.size(); }) < kReliablePerPeer) return false;
    }
    return pinger.With([](Log& log) { return log.reliable.size(); }) >= kReliablePerPeer + 1;
  };
  ASSERT_TRUE(serveUntil(done, 120s)) << server.Statistics().sendFlushesHeldBack;
  std::vector<std::uint32_t> expected(kReliablePerPeer);
  for (std::uint32_t n = 0; n < kReliablePerPeer; ++n) expected[n] = n;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    receivers[i]->With([&](Log& log) {
      EXPECT_EQ(log.reliable, expected) << "receiver " << i;
      EXPECT_TRUE(log.intact) << "receiver " << i;
      EXPECT_TRUE(log.unreliableInOrder) << "receiver " << i;
      EXPECT_FALSE(log.end.has_value()) << "receiver " << i;
      return 0;
    });
  }
  pinger.With([&](Log& log) {
    // The pinger's own numbered run, then the answer to its message after it.
    std::vector<std::uint32_t> withAnswer = expected;
    withAnswer.push_back(0xC0FFEE);
    EXPECT_EQ(log.reliable, withAnswer);
    EXPECT_TRUE(log.intact);
    EXPECT_FALSE(log.end.has_value());
    return 0;
  });
  for (auto& peer : peers) EXPECT_EQ(peer->State(), PeerState::Connected);
  EXPECT_EQ(server.Statistics().sendQueueFullWaits, 0u);
  server.Stop();
}

}  // namespace
}  // namespace sender_behind
}  // namespace platform::transport
