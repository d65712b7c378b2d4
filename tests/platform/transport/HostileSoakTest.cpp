// A bounded soak over loopback: hostile peers (never-acking, flooding one-byte messages,
// forging connect requests, sending fragments of messages that never complete) beside honest
// clients. The honest clients must stay connected and get every echo, the server's memory
// (its own counters) must stay within the budgets it was given, and its log within its cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "TestSupport.h"
#include "Vectors.h"
#include "platform/logging/CaptureSink.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/Threaded.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::RawUdp;
using transport_test::Waiter;
using namespace std::chrono_literals;

constexpr int kHonestClients = 4;
constexpr int kRounds = 300;
constexpr int kMessagesPerRound = 5;
constexpr int kForgedSources = 64;
constexpr auto kSoakLimit = 15s;
// A slow machine runs fewer rounds within the limit: the rounds go on past it until the
// never-acking peers have reached their budgets, up to this long.
constexpr auto kSoakCeiling = 45s;

// The budgets scaled down, so that the hostile peers reach each of them within the soak.
TransportOptions SoakOptions() {
  TransportOptions options;
  options.maxPeers = 64;
  options.maxPendingRequests = 32;
  options.maxRefusals = 32;
  options.maxQueuedBytesPerPeer = 1u << 20;
  options.queuedBytesReservePerPeer = 64u << 10;
  options.maxQueuedBytesTotal = 2u << 20;
  options.maxReassemblyBytesPerPeer = 256u << 10;
  options.reassemblyBytesReservePerPeer = 32u << 10;
  options.maxReassemblyBytesTotal = 512u << 10;
  options.maxInboundMessagesPerSecond = 10'000;
  options.disconnectInboundMessagesPerSecond = 40'000;
  options.floodDisconnectData = {7};
  return options;
}

// The reference request with the connection time's low byte set, and a first data byte
// that the soak's admission reads as a valid (0x10) or unknown ticket.
Bytes Request(std::uint8_t time, std::uint8_t ticket) {
  Bytes request = Hex(transport_test::kRequestV1);
  request[5] = time;
  request[34] = ticket;
  return request;
}

// A raw client speaking the wire by hand; connected once the accept arrived.
struct RawPeer {
  RawUdp socket;
  // The next reliable sequence of channel 0 (its first is 0) and the last ping's.
  std::uint16_t sequence = 0;
  std::uint16_t ping = 1;

  bool Connect(std::uint16_t port) {
    socket.SendTo(port, Request(0xf2, 0x10));
    return socket.ReceiveWhere([](const Bytes& d) { return d.size() == 15 && d[0] == 0x06; }, 10s)
        .has_value();
  }
  // Answers the server's pings that arrived (the proof of its address), and only those:
  // it never acks.
  void AnswerPings(std::uint16_t port) {
    while (auto d = socket.Receive(0ms)) {
      if (d->size() != 3 || (*d)[0] != 0x03) continue;
      socket.SendTo(port, {0x04, (*d)[1], (*d)[2], 0xf2, 0xef, 0xd8, 0x8d, 0x7e, 0x29, 0xdd, 0x08});
    }
  }
  void Ping(std::uint16_t port) {
    ping = static_cast<std::uint16_t>(ping + 1);
    socket.SendTo(port,
                  {0x03, static_cast<std::uint8_t>(ping), static_cast<std::uint8_t>(ping >> 8)});
  }
  // The next part of a message of 1,000 parts that never completes: each message stops
  // after 900 parts and the next id starts.
  void EndlessFragment(std::uint16_t port) {
    if (++part == 900) {
      part = 0;
      id++;
    }
    Bytes packet{0x81,
                 static_cast<std::uint8_t>(sequence),
                 static_cast<std::uint8_t>(sequence >> 8),
                 0x00,
                 static_cast<std::uint8_t>(id),
                 static_cast<std::uint8_t>(id >> 8),
                 static_cast<std::uint8_t>(part),
                 static_cast<std::uint8_t>(part >> 8),
                 0xe8,
                 0x03};
    packet.resize(packet.size() + 1000, 0x5a);
    socket.SendTo(port, packet);
    sequence = static_cast<std::uint16_t>((sequence + 1) % 32768);
  }
  std::uint16_t part = 0;
  std::uint16_t id = 1;
};

TEST(HostileSoak, HonestClientsAreServedBesideHostilePeersWithinFixedBudgets) {
  platform::logging::ScopedCapture capture;
  const TransportOptions options = SoakOptions();
  Threaded<NetServer> server(options);
  Waiter waiter;
  std::vector<std::shared_ptr<NetPeer>> peers;
  int honestDisconnects = 0;
  ServerEvents events;
  events.onConnectionRequest = [&](const std::shared_ptr<ConnectionRequest>& r) {
    const Bytes data = r->Data();
    if (!data.empty() && data[0] == 0x10) {
      r->Accept();
    } else {
      r->Reject(Bytes{4});
    }
  };
  events.onPeerConnected = [&](const std::shared_ptr<NetPeer>& p) { peers.push_back(p); };
  // Every message is echoed to its sender and announced to every peer (the never-acking ones
  // included), as a relay forwards area events.
  events.onMessageReceived = [&](const std::shared_ptr<NetPeer>& p, std::span<const std::uint8_t> m,
                                 std::uint8_t, DeliveryMethod) {
    if (m.size() != 8) return;
    p->Send(m, DeliveryMethod::ReliableOrdered);
    const Bytes notice(64, 0x4e);
    for (const auto& other : peers) {
      if (other->IsConnected()) other->Send(notice, DeliveryMethod::ReliableOrdered);
    }
  };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0)) << server.LastError();
  const std::uint16_t port = server.LocalPort();
  const auto start = std::chrono::steady_clock::now();

  RawPeer neverAcking[4];
  RawPeer flooders[2];
  RawPeer fragmenters[2];
  for (auto* group : {&neverAcking[0], &neverAcking[1], &neverAcking[2], &neverAcking[3],
                      &flooders[0], &flooders[1], &fragmenters[0], &fragmenters[1]}) {
    ASSERT_TRUE(group->Connect(port));
    group->Ping(port);
  }
  std::vector<std::unique_ptr<RawUdp>> forged;
  for (int i = 0; i < kForgedSources; ++i) forged.push_back(std::make_unique<RawUdp>());
  Bytes merged{0x0c};
  for (int i = 0; i < 255; ++i) merged.insert(merged.end(), {0x02, 0x00, 0x00, 0x2a});

  auto hostileRound = [&](int round) {
    for (auto& peer : neverAcking) {
      peer.Ping(port);
      // The proof: from then on it is sent everything.
      peer.AnswerPings(port);
    }
    for (auto& peer : flooders) {
      for (int i = 0; i < 200; ++i) peer.socket.SendTo(port, merged);
      for (int i = 0; i < 200; ++i) peer.socket.SendTo(port, {0x00});
    }
    for (auto& peer : fragmenters) {
      for (int i = 0; i < 20; ++i) peer.EndlessFragment(port);
    }
    for (auto& source : forged) {
      source->SendTo(port, Request(static_cast<std::uint8_t>(round), 0x77));
    }
  };

  // Honest clients connect while the forged requests and floods go on.
  hostileRound(0);
  std::vector<std::unique_ptr<Threaded<NetClient>>> honest;
  std::vector<int> echoes(kHonestClients, 0);
  for (int i = 0; i < kHonestClients; ++i) {
    auto client = std::make_unique<Threaded<NetClient>>();
    ClientEvents clientEvents;
    clientEvents.onDisconnected = [&](DisconnectReason, std::span<const std::uint8_t>) {
      waiter.Change([&] { honestDisconnects++; });
    };
    clientEvents.onMessageReceived = [&, i](std::span<const std::uint8_t> m, std::uint8_t,
                                            DeliveryMethod) {
      if (m.size() == 8) waiter.Change([&] { echoes[static_cast<std::size_t>(i)]++; });
    };
    client->SetEvents(clientEvents);
    ASSERT_TRUE(client->Connect(Endpoint::Loopback4(port), Hex(transport_test::kConnectData)));
    honest.push_back(std::move(client));
  }
  ASSERT_TRUE(waiter.Poll(
      [&] {
        return std::all_of(honest.begin(), honest.end(), [](auto& c) { return c->IsConnected(); });
      },
      10s));

  int rounds = 0;
  std::size_t mostReassemblyBytes = 0;
  const auto budgetsReached = [&] {
    const auto stats = server.Statistics();
    return stats.sendsRefused > 0 && stats.peersCutOffOverBudget >= 1;
  };
  for (; rounds < kRounds; ++rounds) {
    const auto ran = std::chrono::steady_clock::now() - start;
    if (ran >= kSoakCeiling || (ran >= kSoakLimit && budgetsReached())) break;
    hostileRound(rounds + 1);
    for (auto& client : honest) {
      for (int m = 0; m < kMessagesPerRound; ++m) {
        client->Send(Bytes(8, static_cast<std::uint8_t>(m)), DeliveryMethod::ReliableOrdered);
      }
    }
    const int expected = (rounds + 1) * kMessagesPerRound;
    ASSERT_TRUE(waiter.WaitFor(
        [&] {
          return std::all_of(echoes.begin(), echoes.end(), [&](int e) { return e >= expected; });
        },
        10s))
        << "round " << rounds;
    const auto stats = server.Statistics();
    const std::size_t held = stats.peers;
    ASSERT_LE(stats.queuedBytes,
              options.maxQueuedBytesTotal + held * options.queuedBytesReservePerPeer);
    ASSERT_LE(stats.reassemblyBytes,
              options.maxReassemblyBytesTotal + held * options.reassemblyBytesReservePerPeer);
    mostReassemblyBytes = std::max(mostReassemblyBytes, stats.reassemblyBytes);
    ASSERT_LE(stats.refusals, options.maxRefusals);
    ASSERT_LE(stats.pendingRequests, options.maxPendingRequests);
    ASSERT_LE(stats.peers, options.maxPeers);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_GE(rounds, 1);
  {
    std::lock_guard lock(waiter.Mutex());
    EXPECT_EQ(honestDisconnects, 0);
  }
  for (auto& client : honest) EXPECT_TRUE(client->IsConnected());
  const auto stats = server.Statistics();
  EXPECT_GE(stats.peersCutOff, 1u) << "the flooders were cut off";
  EXPECT_GT(stats.messagesDropped, 0u);
  EXPECT_GT(stats.sendsRefused, 0u) << "the never-acking peers reached their budgets";
  // The announcements to them must arrive, so each one that found no room ended its peer (the
  // fragmenters acknowledge nothing either, so their incomplete messages went with them).
  EXPECT_GE(stats.peersCutOffOverBudget, 1u) << "the never-acking peers were disconnected";
  EXPECT_GT(mostReassemblyBytes, 0u) << "the endless fragments were held, within budget";
  // Each one-second window of the run holds at most the cap of lines (the windows start at
  // their first line, so the run spans at most its whole seconds plus two).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 2;
  EXPECT_LE(capture->Events().size(),
            static_cast<std::size_t>(seconds * options.badInputLogsPerSecond));
  for (auto& client : honest) client->Stop();
  server.Stop();
}

}  // namespace
}  // namespace platform::transport
