// The inbound budgets against reliable data: a packet past them is refused before it is
// acknowledged (its sender sends it again), never acknowledged and dropped; and the endpoint's
// fair share keeps honest peers served beside peers that each stay under their own limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "HostileFixture.h"
#include "TestSupport.h"
#include "Vectors.h"
#include "platform/logging/CaptureSink.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/WireBytes.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::Hostile;
using transport_test::RawUdp;
using transport_test::Waiter;
using namespace std::chrono_literals;

// Whether any datagram the server sent holds `part` (bare or inside a Merged container).
bool AnySentHolds(const std::vector<std::pair<Endpoint, Bytes>>& sent, const Bytes& part) {
  return std::any_of(sent.begin(), sent.end(), [&](const auto& s) {
    return std::search(s.second.begin(), s.second.end(), part.begin(), part.end()) !=
           s.second.end();
  });
}

// One reliable channel as a client of either numbering sends on it.
struct InboundCase {
  const char* name;
  std::string requestByte;
  std::uint8_t dataProperty;  // Channeled, or 2.x ReliableMerged
  std::uint8_t ackProperty;
  std::uint8_t channelId;
  bool merged;
  bool ordered;
};

void PrintTo(const InboundCase& c, std::ostream* os) { *os << c.name; }

const InboundCase kInboundCases[] = {
    {"V1Ordered", "05", 0x01, 0x02, 2, false, true},
    {"V1Unordered", "05", 0x01, 0x02, 0, false, false},
    {"V2MergedOrdered", "06", 0x02, 0x03, 2, true, true},
};

class InboundBudget : public Hostile, public ::testing::WithParamInterface<InboundCase> {
 protected:
  Bytes Data(std::uint16_t sequence, const Bytes& payload) const {
    const auto& c = GetParam();
    Bytes packet{c.dataProperty, static_cast<std::uint8_t>(sequence),
                 static_cast<std::uint8_t>(sequence >> 8), c.channelId};
    if (c.merged) {
      packet.push_back(static_cast<std::uint8_t>(payload.size()));
      packet.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
  }
  // The whole-window ack with window start 0 and the given first bitfield byte.
  Bytes Ack(std::uint8_t bits) const {
    const auto& c = GetParam();
    return {c.ackProperty, 0, 0, c.channelId, bits, 0, 0, 0, 0, 0, 0, 0, 0};
  }
  bool Acked(const Bytes& ack) const { return AnySentHolds(sent, ack); }
};

// A peer's second message took it past its bytes for the second. It used to be acknowledged
// and dropped, so the ordered stream had a hole and the sender never knew. Now it is neither
// marked nor acknowledged, a later message waits for it (ordered) or passes (unordered), a
// duplicate is still acknowledged, and the resend after the window turns goes through in
// order.
TEST_P(InboundBudget, AReliablePacketPastTheBudgetWaitsForItsResend) {
  TransportOptions options;
  options.maxInboundBytesPerSecond = 1024;
  Make(options);
  auto peer = Connect(Client(), GetParam().requestByte);
  Inject(Hex("03 01 00"), Client());
  const Bytes first(600, 0xa1);
  const Bytes second(600, 0xb2);
  const Bytes third(10, 0xc3);
  Inject(Data(0, first), Client());
  Inject(Data(1, second), Client());
  Inject(Data(2, third), Client());
  Inject(Data(0, first), Client());
  server->RunUpdate();
  EXPECT_TRUE(Acked(Ack(0x05))) << "0 and 2 are acknowledged";
  EXPECT_FALSE(Acked(Ack(0x07))) << "1 is not";
  const std::vector<Bytes> early =
      GetParam().ordered ? std::vector<Bytes>{first} : std::vector<Bytes>{first, third};
  EXPECT_EQ(messages, early);
  EXPECT_EQ(server->Statistics().reliableDeferred, 1u);

  clock->Advance(1000);
  sent.clear();
  Inject(Data(1, second), Client());
  server->RunUpdate();
  EXPECT_TRUE(Acked(Ack(0x07)));
  const std::vector<Bytes> all = GetParam().ordered ? std::vector<Bytes>{first, second, third}
                                                    : std::vector<Bytes>{first, third, second};
  EXPECT_EQ(messages, all);
  EXPECT_TRUE(peer->IsConnected());
}

INSTANTIATE_TEST_SUITE_P(Channels, InboundBudget, ::testing::ValuesIn(kInboundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A ReliableSequenced packet is acknowledged as it is taken: past the budget it gets no ack,
// so its sender keeps sending it, and the resend is taken once the budget allows.
TEST_F(Hostile, AReliableSequencedPacketPastTheBudgetIsNotAcknowledged) {
  TransportOptions options;
  options.maxInboundMessagesPerSecond = 1;
  Make(options);
  auto peer = ConnectProven(Client());
  Inject(Hex("01 01 00 03 aa"), Client());
  server->RunUpdate();
  Inject(Hex("01 02 00 03 bb"), Client());
  server->RunUpdate();
  const auto acked = [&](const Bytes& ack) { return AnySentHolds(sent, ack); };
  EXPECT_TRUE(acked(Hex("02 01 00 03")));
  EXPECT_FALSE(acked(Hex("02 02 00 03")));
  EXPECT_EQ(messages, std::vector<Bytes>{Hex("aa")});
  clock->Advance(1000);
  Inject(Hex("01 02 00 03 bb"), Client());
  server->RunUpdate();
  EXPECT_TRUE(acked(Hex("02 02 00 03")));
  EXPECT_EQ(messages, (std::vector<Bytes>{Hex("aa"), Hex("bb")}));
}

// The line of a peer's spent budget tells what became of the packet: a reliable one past it
// was logged as dropped while the tally beside it counted none dropped and one deferred. One
// line per peer and window still, the first refusal's.
TEST_F(Hostile, APacketPastThePeersBudgetIsLoggedAsDeferredOrDroppedAsItWas) {
  platform::logging::ScopedCapture capture;
  TransportOptions options;
  options.maxInboundMessagesPerSecond = 1;
  Make(options);
  auto peer = ConnectProven(Client());
  const auto lines = [&](const char* verb) {
    return capture->WithTemplate(std::string(verb) + " packet from {EndPoint}: {Reason} ({Field})");
  };
  Inject(Hex("01 01 00 03 aa"), Client());
  Inject(Hex("01 02 00 03 bb"), Client());
  Inject(Hex("00 cc"), Client());
  server->RunUpdate();
  EXPECT_EQ(server->Statistics().reliableDeferred, 1u);
  EXPECT_EQ(server->Statistics().messagesDropped, 1u);
  const auto deferred = lines("Deferred");
  ASSERT_EQ(deferred.size(), 1u);
  const auto* reason = deferred[0].Find("Reason");
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(platform::logging::ValueText(*reason, false), "inbound budget spent");
  EXPECT_TRUE(lines("Dropped").empty()) << "the window's line was the deferred packet's";

  // The next window's first refusal is an unreliable message's: dropped.
  clock->Advance(1000);
  Inject(Hex("00 dd"), Client());
  Inject(Hex("00 ee"), Client());
  Inject(Hex("01 02 00 03 bb"), Client());
  server->RunUpdate();
  EXPECT_EQ(lines("Dropped").size(), 1u);
  EXPECT_EQ(lines("Deferred").size(), 1u);
  EXPECT_EQ(server->Statistics().messagesDropped, 2u);
}

// A client sends far more small ReliableOrdered messages than its budget lets through in a
// second. Past the budget they used to be acknowledged and dropped: the receiver missed a run
// of them and neither side knew. Now every one arrives, late and in order, or the peer is
// disconnected with a reason; never a hole.
class InboundBudgetLoopback : public ::testing::TestWithParam<Dialect> {};

TEST_P(InboundBudgetLoopback, APeerOverTheBudgetGetsEveryReliableMessageInOrderOrIsCutOff) {
  constexpr std::uint32_t kMessages = 1500;
  TransportOptions serverOptions;
  serverOptions.maxInboundMessagesPerSecond = 1000;
  serverOptions.floodDisconnectData = {7};
  Waiter waiter;
  std::vector<std::uint32_t> received;
  Threaded<NetServer> server(serverOptions);
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onMessageReceived = [&](const std::shared_ptr<NetPeer>&, std::span<const std::uint8_t> m,
                                 std::uint8_t, DeliveryMethod) {
    if (m.size() == 4) waiter.Change([&] { received.push_back(wire::LoadU32(m.data())); });
  };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0)) << server.LastError();

  TransportOptions clientOptions;
  clientOptions.clientDialect = GetParam();
  Threaded<NetClient> client(clientOptions);
  std::vector<Bytes> cutOffWith;
  ClientEvents clientEvents;
  clientEvents.onDisconnected = [&](DisconnectReason, std::span<const std::uint8_t> data) {
    waiter.Change([&] { cutOffWith.emplace_back(data.begin(), data.end()); });
  };
  client.SetEvents(clientEvents);
  ASSERT_TRUE(
      client.Connect(Endpoint::Loopback4(server.LocalPort()), Hex(transport_test::kConnectData)));
  ASSERT_TRUE(waiter.Poll([&] { return client.IsConnected(); }));
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    Bytes m(4);
    wire::StoreU32(m.data(), i);
    ASSERT_TRUE(client.Send(m, DeliveryMethod::ReliableOrdered));
  }
  ASSERT_TRUE(
      waiter.WaitFor([&] { return received.size() == kMessages || !cutOffWith.empty(); }, 30s));
  // The transport's own lock is never taken under the waiter's, which its callbacks take.
  EXPECT_GT(server.Statistics().reliableDeferred, 0u) << "the budget was reached";
  {
    std::lock_guard lock(waiter.Mutex());
    for (std::size_t i = 0; i < received.size(); ++i) {
      ASSERT_EQ(received[i], i) << "a hole or a reordering at " << i;
    }
    if (!cutOffWith.empty()) {
      EXPECT_EQ(cutOffWith.front(), Bytes{7}) << "cut off with a reason";
    }
  }
  client.Stop();
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(Dialects, InboundBudgetLoopback,
                         ::testing::Values(Dialect::V1, Dialect::V2),
                         [](const auto& info) { return info.param == Dialect::V1 ? "V1" : "V2"; });

// The owner's work on one flood message: enough that a socket full of them keeps it behind.
void BusyFor(std::chrono::nanoseconds work) {
  const auto end = std::chrono::steady_clock::now() + work;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// A server whose owner is held back while peers that each stay under their own limits
// (15,300 one-byte messages each, against 100,000 a second) flood it together, so that its
// socket holds several passes' worth of work when it resumes: it is behind, and its share
// (5,000 messages a second) sheds the flood. An honest client that sent a burst of 200
// ReliableOrdered messages into the same backlog (far past its floor) gets every one, in
// order: those deferred for the share are taken at their resends. Every flooder gets some of
// its messages through and none is cut off: the share, not the per-peer limits, sheds the
// flood.
TEST(InboundShareLoopback, BehindTheShareShedsFloodersAndDefersAnHonestBurstUntilItsResend) {
  constexpr int kFlooders = 16;
  constexpr int kFloodDatagrams = 60;
  constexpr std::uint16_t kHonestMessages = 200;
  const Bytes stall{0xee};
  TransportOptions options;
  options.maxInboundMessagesPerSecond = 100'000;
  options.disconnectInboundMessagesPerSecond = 400'000;
  options.maxInboundMessagesTotalPerSecond = 5'000;
  Waiter waiter;
  std::map<const NetPeer*, int> delivered;
  std::vector<std::uint16_t> honest;
  bool stalled = false;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Threaded<NetServer> server(options);
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onMessageReceived = [&](const std::shared_ptr<NetPeer>& p, std::span<const std::uint8_t> m,
                                 std::uint8_t, DeliveryMethod) {
    if (Bytes(m.begin(), m.end()) == stall) {
      waiter.Change([&] { stalled = true; });
      released.wait();
      return;
    }
    if (m.size() == 1) BusyFor(std::chrono::microseconds(2));
    waiter.Change([&] {
      delivered[p.get()]++;
      if (m.size() == 2) honest.push_back(wire::LoadU16(m.data()));
    });
  };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0)) << server.LastError();
  const std::uint16_t port = server.LocalPort();

  std::vector<std::unique_ptr<RawUdp>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    auto raw = std::make_unique<RawUdp>();
    raw->SendTo(port, Hex(transport_test::kRequestV1));
    ASSERT_TRUE(raw->ReceiveWhere([](const Bytes& d) { return d.size() == 15 && d[0] == 0x06; }));
    raw->SendTo(port, Hex("03 02 00"));  // the proof of its address
    flooders.push_back(std::move(raw));
  }
  Threaded<NetClient> client;
  ASSERT_TRUE(client.Connect(Endpoint::Loopback4(port), Hex(transport_test::kConnectData)));
  ASSERT_TRUE(waiter.Poll([&] { return client.IsConnected(); }, 10s));

  client.Send(stall, DeliveryMethod::ReliableOrdered);
  ASSERT_TRUE(waiter.WaitFor([&] { return stalled; }, 10s));
  Bytes merged{0x0c};
  for (int i = 0; i < 255; ++i) merged.insert(merged.end(), {0x02, 0x00, 0x00, 0x2a});
  const auto floodRound = [&](int datagrams) {
    for (int d = 0; d < datagrams; ++d) {
      for (auto& raw : flooders) raw->SendTo(port, merged);
    }
  };
  floodRound(kFloodDatagrams / 2);
  const std::uint64_t sentBefore = client.Statistics().packetsSent;
  for (std::uint16_t m = 0; m < kHonestMessages; ++m) {
    Bytes message(2);
    wire::StoreU16(message.data(), m);
    client.Send(message, DeliveryMethod::ReliableOrdered);
  }
  // The burst is on the wire, behind the first half of the flood, before the rest follows.
  ASSERT_TRUE(waiter.Poll([&] { return client.Statistics().packetsSent > sentBefore; }, 10s));
  floodRound(kFloodDatagrams / 2);
  release.set_value();
  ASSERT_TRUE(waiter.WaitFor([&] { return honest.size() == kHonestMessages; }, 30s));

  const auto stats = server.Statistics();
  EXPECT_GT(stats.shareEnforcedSlices, 0u) << "the server fell behind";
  EXPECT_GT(stats.messagesDroppedForShare, 0u) << "the flood went past the endpoint's budget";
  EXPECT_GT(stats.reliableDeferredForShare, 0u) << "the honest burst went past its floor";
  EXPECT_EQ(stats.peersCutOff, 0u);
  {
    std::lock_guard lock(waiter.Mutex());
    for (std::size_t i = 0; i < honest.size(); ++i) {
      ASSERT_EQ(honest[i], i) << "a hole or a reordering at " << i;
    }
    EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kFlooders + 1))
        << "every flooder got some of its messages through";
  }
  client.Stop();
  server.Stop();
}

// A server that keeps up refuses nothing for its share, however far one client's bursts go
// past the endpoint's budget (100 messages a 20 ms slice): 2,000 ReliableOrdered and 2,000
// Unreliable messages sent at once, in both dialects. The share used to cap every slice at
// its budget whether or not the server was busy, so such a burst waited for resends while its
// ordered channel stalled, and unreliable messages were dropped.
TEST_P(InboundBudgetLoopback, AServerThatKeepsUpRefusesNothingForItsShare) {
  constexpr std::uint16_t kMessages = 2000;
  TransportOptions serverOptions;
  serverOptions.maxInboundMessagesTotalPerSecond = 5'000;
  Waiter waiter;
  std::vector<std::uint16_t> reliable;
  Threaded<NetServer> server(serverOptions);
  ServerEvents events;
  events.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) { r->Accept(); };
  events.onMessageReceived = [&](const std::shared_ptr<NetPeer>&, std::span<const std::uint8_t> m,
                                 std::uint8_t, DeliveryMethod method) {
    if (m.size() == 2 && method == DeliveryMethod::ReliableOrdered)
      waiter.Change([&] { reliable.push_back(wire::LoadU16(m.data())); });
  };
  server.SetEvents(events);
  ASSERT_TRUE(server.Start(0)) << server.LastError();
  TransportOptions clientOptions;
  clientOptions.clientDialect = GetParam();
  Threaded<NetClient> client(clientOptions);
  ASSERT_TRUE(
      client.Connect(Endpoint::Loopback4(server.LocalPort()), Hex(transport_test::kConnectData)));
  ASSERT_TRUE(waiter.Poll([&] { return client.IsConnected(); }));
  for (std::uint16_t i = 0; i < kMessages; ++i) {
    Bytes m(2);
    wire::StoreU16(m.data(), i);
    ASSERT_TRUE(client.Send(m, DeliveryMethod::ReliableOrdered));
    ASSERT_TRUE(client.Send(m, DeliveryMethod::Unreliable));
  }
  ASSERT_TRUE(waiter.WaitFor([&] { return reliable.size() == kMessages; }, 30s));
  const auto stats = server.Statistics();
  EXPECT_EQ(stats.reliableDeferredForShare, 0u);
  EXPECT_EQ(stats.messagesDroppedForShare, 0u);
  EXPECT_EQ(stats.shareEnforcedSlices, 0u);
  {
    std::lock_guard lock(waiter.Mutex());
    for (std::size_t i = 0; i < reliable.size(); ++i) ASSERT_EQ(reliable[i], i);
  }
  client.Stop();
  server.Stop();
}

}  // namespace
}  // namespace platform::transport
