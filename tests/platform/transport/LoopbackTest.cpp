/*
 * Runs a real server and real clients over loopback UDP and checks what each end reports. The
 * harness registers handlers that append every event to lists through a shared waiter; a test
 * connects, sends or closes, then blocks until the lists reach the expected size before it
 * inspects them. With echo on, a message travels client, server, client, so one send exercises
 * both directions. Some tests put a lossy proxy between the ends, or a manual clock under the
 * client so that timeouts need no real waiting.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <numeric>
#include <vector>

#include "LossyProxy.h"
#include "TestSupport.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/Threaded.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Waiter;

// The method is kept with the bytes because different methods may overtake each other, so a test
// finds its message by method and not by position.
struct Message {
  Bytes bytes;
  DeliveryMethod method;
};

// Records both ends' events. The server accepts or rejects as `rejectWith` says and can echo
// every message back with the method it came with.
struct Harness {
  explicit Harness(TransportOptions serverOptions = {}) : server(serverOptions) {
    // `waiter` is declared first so it outlives the server's threads.
    ServerEvents events;
    // The request's data is recorded before the answer goes out, so a test that has seen the
    // connect or the rejection can index requestData at once.
    events.onConnectionRequest = [this](const std::shared_ptr<ConnectionRequest>& r) {
      waiter.Change([&] { requestData.push_back(r->Data()); });
      if (rejectWith) {
        r->Reject(*rejectWith);
      } else {
        r->Accept();
      }
    };
    events.onPeerConnected = [this](const std::shared_ptr<NetPeer>& p) {
      waiter.Change([&] { serverPeers.push_back(p); });
    };
    events.onPeerDisconnected = [this](const std::shared_ptr<NetPeer>&, DisconnectReason reason,
                                       std::span<const std::uint8_t> data) {
      waiter.Change(
          [&] { serverDisconnects.emplace_back(reason, Bytes(data.begin(), data.end())); });
    };
    // The echo goes back through the peer that sent the message, with the same method. The bytes
    // are copied out of the span, so the record does not depend on the transport's buffer.
    events.onMessageReceived = [this](const std::shared_ptr<NetPeer>& p,
                                      std::span<const std::uint8_t> m, std::uint8_t,
                                      DeliveryMethod method) {
      if (echo) p->Send(m, method);
      waiter.Change([&] { serverMessages.push_back({Bytes(m.begin(), m.end()), method}); });
    };
    // Handlers go in before Start so that no early request can miss them. Port 0 lets the system
    // pick a free port, which tests then read with LocalPort.
    server.SetEvents(events);
    EXPECT_TRUE(server.Start(0)) << server.LastError();
  }

  // The handlers capture this harness, so the client must be destroyed before it; tests get that
  // by declaring the harness first. Clients made here all write to the same client lists.
  std::unique_ptr<Threaded<NetClient>> MakeClient(TransportOptions options = {}) {
    auto client = std::make_unique<Threaded<NetClient>>(options);
    ClientEvents events;
    events.onConnected = [this](const std::shared_ptr<NetPeer>&) {
      waiter.Change([&] { clientConnects++; });
    };
    events.onDisconnected = [this](DisconnectReason reason, std::span<const std::uint8_t> data) {
      waiter.Change(
          [&] { clientDisconnects.emplace_back(reason, Bytes(data.begin(), data.end())); });
    };
    events.onMessageReceived = [this](std::span<const std::uint8_t> m, std::uint8_t,
                                      DeliveryMethod method) {
      waiter.Change([&] { clientMessages.push_back({Bytes(m.begin(), m.end()), method}); });
    };
    client->SetEvents(events);
    return client;
  }

  template <class P>
  bool Wait(P&& p) {
    return waiter.WaitFor(std::forward<P>(p));
  }

  Waiter waiter;
  Threaded<NetServer> server;
  // Empty means accept. The request handler reads it, so set it before a client connects; its
  // bytes are what the client receives with the rejection.
  std::optional<Bytes> rejectWith;
  bool echo = false;
  std::vector<Bytes> requestData;
  // Holding shared pointers keeps a peer usable after its disconnect, and the index is the order
  // of connecting: after a reconnect the old peer is at 0 and the new one at 1.
  std::vector<std::shared_ptr<NetPeer>> serverPeers;
  std::vector<std::pair<DisconnectReason, Bytes>> serverDisconnects;
  std::vector<Message> serverMessages;
  int clientConnects = 0;
  std::vector<std::pair<DisconnectReason, Bytes>> clientDisconnects;
  std::vector<Message> clientMessages;
};

// Byte i is seed + 7i modulo 256: seed 4 gives 4, 11, 18, and wraps to 0 at i = 36. As 7 is odd
// the values repeat only every 256 bytes, so content shifted by anything but a multiple of 256
// compares unequal.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The parameter is the dialect the client speaks; the server is not told it and must report the
// same one for the peer.
class LoopbackBothDialects : public ::testing::TestWithParam<Dialect> {};

TEST_P(LoopbackBothDialects, ConnectSendEveryMethodLargeMessagesAndKickWithData) {
  Harness h;
  h.echo = true;
  TransportOptions options;
  options.clientDialect = GetParam();
  auto client = h.MakeClient(options);
  const Bytes data{0x10, 0x00, 1, 2, 3};
  ASSERT_TRUE(client->Connect(Endpoint::Loopback4(h.server.LocalPort()), data));
  ASSERT_TRUE(h.Wait([&] { return h.clientConnects == 1 && h.serverPeers.size() == 1; }));
  EXPECT_EQ(h.requestData[0], data);
  EXPECT_EQ(h.serverPeers[0]->WireDialect(), GetParam());

  const Bytes big = Pattern(40'000, 3);
  // One message per method, so the method alone identifies an echo. The sizes sit at the edges:
  // 1,023 and 1,020 bytes are the largest single packets for their methods, while 2,500 and 40,000
  // exceed one packet and must arrive reassembled.
  const std::map<DeliveryMethod, Bytes> sent{
      {DeliveryMethod::ReliableUnordered, Pattern(2'500, 1)},
      {DeliveryMethod::Sequenced, Pattern(1'020, 2)},
      {DeliveryMethod::ReliableOrdered, big},
      {DeliveryMethod::ReliableSequenced, Pattern(10, 4)},
      {DeliveryMethod::Unreliable, Pattern(1'023, 5)},
  };
  for (const auto& [method, bytes] : sent) ASSERT_TRUE(client->Send(bytes, method));
  // One byte past each method's limit is refused at the call, so these two add nothing to the five
  // echoes awaited below.
  EXPECT_FALSE(client->Send(Pattern(1'024, 0), DeliveryMethod::Unreliable));
  EXPECT_FALSE(client->Send(Pattern(1'021, 0), DeliveryMethod::Sequenced));
  client->Wake();
  ASSERT_TRUE(h.Wait([&] { return h.clientMessages.size() == sent.size(); }));
  for (const auto* list : {&h.serverMessages, &h.clientMessages}) {
    for (const auto& m : *list) {
      SCOPED_TRACE(std::string(DeliveryMethodName(m.method)));
      EXPECT_EQ(m.bytes, sent.at(m.method));
    }
  }
  const auto& peer = h.serverPeers[0];
  EXPECT_EQ(peer->GetMaxSinglePacketSize(DeliveryMethod::Unreliable), 1023u);
  EXPECT_EQ(peer->GetMaxSinglePacketSize(DeliveryMethod::ReliableSequenced), 1020u);
  EXPECT_EQ(peer->GetMaxSinglePacketSize(DeliveryMethod::ReliableOrdered), std::nullopt);

  // Each end names the same close differently: the kicked client gets the remote close with the
  // byte 7, the server its own call. The server's entry is read without a separate wait, so it
  // must be recorded by the time the client hears.
  peer->Disconnect(Bytes{7});
  ASSERT_TRUE(h.Wait([&] { return h.clientDisconnects.size() == 1; }));
  EXPECT_EQ(h.clientDisconnects[0],
            std::make_pair(DisconnectReason::RemoteConnectionClose, Bytes{7}));
  ASSERT_EQ(h.serverDisconnects.size(), 1u);
  EXPECT_EQ(h.serverDisconnects[0].first, DisconnectReason::DisconnectPeerCalled);
}

TEST_P(LoopbackBothDialects, NothingReliableIsLostDuplicatedOrReorderedOnALossyLink) {
  Harness h;
  h.echo = true;
  transport_test::LossyProxy proxy(h.server.LocalPort(), 20261215, 0.1, 0.1);
  TransportOptions options;
  options.clientDialect = GetParam();
  auto client = h.MakeClient(options);
  // The client is given the proxy's port, not the server's, so the handshake crosses the lossy
  // link too.
  ASSERT_TRUE(client->Connect(Endpoint::Loopback4(proxy.Port()), Bytes{1}));
  ASSERT_TRUE(h.Wait([&] { return h.clientConnects == 1; }));

  constexpr int kCount = 150;
  for (int i = 0; i < kCount; ++i) {
    // The index travels low byte first, so the receiver can rebuild it: 149 is sent as 149, 0.
    const Bytes small{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    ASSERT_TRUE(client->Send(small, DeliveryMethod::ReliableOrdered));
    ASSERT_TRUE(client->Send(small, DeliveryMethod::ReliableUnordered));
    ASSERT_TRUE(client->Send(small, DeliveryMethod::Sequenced));
    ASSERT_TRUE(client->Send(small, DeliveryMethod::Unreliable));
    ASSERT_TRUE(client->Send(small, DeliveryMethod::ReliableSequenced));
    if (i % 50 == 0) {
      ASSERT_TRUE(client->Send(Pattern(5'000, 9), DeliveryMethod::ReliableOrdered));
    }
  }
  auto count = [&](const std::vector<Message>& list, DeliveryMethod method) {
    return std::count_if(list.begin(), list.end(), [&](auto& m) { return m.method == method; });
  };
  // The large message goes out at i = 0, 50 and 100, hence three more than kCount: 153 in all.
  const int reliablePerMethod = kCount + 3;
  // Only the two methods that must deliver everything are awaited. Waiting for an exact count of
  // the others could hang, since losing some of them is allowed.
  ASSERT_TRUE(h.waiter.WaitFor(
      [&] {
        return count(h.clientMessages, DeliveryMethod::ReliableOrdered) == reliablePerMethod &&
               count(h.clientMessages, DeliveryMethod::ReliableUnordered) == kCount;
      },
      std::chrono::seconds(20)));
  // Without these the test could pass on a link that happened to be perfect and prove nothing
  // about recovery.
  EXPECT_GT(proxy.Dropped(), 0u);
  EXPECT_GT(proxy.Reordered(), 0u);

  // Echoes of the other methods may still be arriving and growing these lists, so the waiter's
  // mutex is held while they are walked.
  std::lock_guard lock(h.waiter.Mutex());
  for (const auto* list : {&h.serverMessages, &h.clientMessages}) {
    std::vector<int> ordered, unordered, sequenced;
    for (const auto& m : *list) {
      // Two bytes decode to the index; a 5,000-byte message has none and stands as -1.
      const int value = m.bytes.size() == 2 ? m.bytes[0] | (m.bytes[1] << 8) : -1;
      if (m.method == DeliveryMethod::ReliableOrdered) ordered.push_back(value);
      if (m.method == DeliveryMethod::ReliableUnordered) unordered.push_back(value);
      if (m.method == DeliveryMethod::Sequenced || m.method == DeliveryMethod::ReliableSequenced) {
        sequenced.push_back(value);
      }
    }
    // Each large message was sent right after the small one of its index, so the order must be 0,
    // -1, 1 and so on, with further -1 entries after 50 and 100.
    std::vector<int> expectedOrdered;
    for (int i = 0; i < kCount; ++i) {
      expectedOrdered.push_back(i);
      if (i % 50 == 0) expectedOrdered.push_back(-1);
    }
    EXPECT_EQ(ordered, expectedOrdered);
    // Arrival order is free here, so the values are sorted first; a lost or repeated message still
    // breaks the match with 0 to 149.
    std::sort(unordered.begin(), unordered.end());
    std::vector<int> all(kCount);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(unordered, all);
    // Two methods of 150 messages each share this list, so 300 is the ceiling; fewer is
    // acceptable.
    EXPECT_LE(sequenced.size(), static_cast<std::size_t>(2 * kCount));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, LoopbackBothDialects,
                         ::testing::Values(Dialect::V1, Dialect::V2),
                         [](const auto& info) { return info.param == Dialect::V1 ? "V1" : "V2"; });

// What the server queues for a client at its accept is more than three times the client's
// request, so it waits until the client shows its address is real. A client sends nothing
// of its own for a second after the accept; the server's early ping gets its pong, and the
// data follows at once. The client's clock stands still here, so it never pings: only that
// exchange can bring the data.
TEST(Loopback, DataQueuedAtAcceptReachesAClientThatNeverPings) {
  Harness h;
  TransportOptions options;
  options.clock = std::make_shared<ManualClock>();
  auto client = h.MakeClient(options);
  ASSERT_TRUE(client->Connect(Endpoint::Loopback4(h.server.LocalPort()), Bytes{1}));
  ASSERT_TRUE(h.Wait([&] { return h.serverPeers.size() == 1; }));
  const Bytes welcome = Pattern(3'000, 9);
  ASSERT_TRUE(h.serverPeers[0]->Send(welcome, DeliveryMethod::ReliableOrdered));
  ASSERT_TRUE(h.serverPeers[0]->Send(Pattern(100, 8), DeliveryMethod::Unreliable));
  h.server.Wake();
  ASSERT_TRUE(h.Wait([&] { return h.clientMessages.size() == 2; }));
  std::lock_guard lock(h.waiter.Mutex());
  // The two messages use different methods and may arrive in either order, so the reliable one is
  // picked by its method.
  const auto& first = h.clientMessages[0].method == DeliveryMethod::ReliableOrdered
                          ? h.clientMessages[0]
                          : h.clientMessages[1];
  EXPECT_EQ(first.bytes, welcome);
}

// A rejected client gets a disconnect carrying the server's byte and never a connect. On the
// server the peer stays listed for a while without counting as connected, and no disconnect event
// is raised.
TEST(Loopback, RejectWithAReasonByte) {
  Harness h;
  h.rejectWith = Bytes{4};
  auto client = h.MakeClient();
  ASSERT_TRUE(client->Connect(Endpoint::Loopback4(h.server.LocalPort()), Bytes{1, 2}));
  ASSERT_TRUE(h.Wait([&] { return h.clientDisconnects.size() == 1; }));
  EXPECT_EQ(h.clientDisconnects[0], std::make_pair(DisconnectReason::ConnectionRejected, Bytes{4}));
  EXPECT_EQ(h.clientConnects, 0);
  EXPECT_TRUE(h.serverDisconnects.empty());
  EXPECT_NE(h.server.FirstPeer(), nullptr) << "the rejected peer lingers in the list";
  EXPECT_EQ(h.server.ConnectedPeersCount(), 0u);
}

// The kick seen from the other side: the client closes and its two bytes reach the server. The
// harness's one server socket must answer on the IPv6 loopback as well.
TEST(Loopback, ClientDisconnectWithDataOverIpv6) {
  Harness h;
  auto client = h.MakeClient();
  ASSERT_TRUE(client->Connect(Endpoint::Loopback6(h.server.LocalPort()), Bytes{1}));
  ASSERT_TRUE(h.Wait([&] { return h.clientConnects == 1; }));
  client->Disconnect(Bytes{9, 9});
  ASSERT_TRUE(h.Wait([&] { return h.serverDisconnects.size() == 1; }));
  EXPECT_EQ(h.serverDisconnects[0],
            std::make_pair(DisconnectReason::RemoteConnectionClose, Bytes{9, 9}));
  ASSERT_EQ(h.clientDisconnects.size(), 1u);
  EXPECT_EQ(h.clientDisconnects[0].first, DisconnectReason::DisconnectPeerCalled);
}

// Stopping tells the clients, which see a remote close, but the server raises no disconnect events
// for peers it drops this way.
TEST(Loopback, StopDisconnectsClientsWithoutServerEvents) {
  Harness h;
  auto client = h.MakeClient();
  ASSERT_TRUE(client->Connect(Endpoint::Loopback4(h.server.LocalPort()), Bytes{1}));
  ASSERT_TRUE(h.Wait([&] { return h.clientConnects == 1; }));
  h.server.Stop();
  ASSERT_TRUE(h.Wait([&] { return h.clientDisconnects.size() == 1; }));
  EXPECT_EQ(h.clientDisconnects[0].first, DisconnectReason::RemoteConnectionClose);
  EXPECT_TRUE(h.serverDisconnects.empty());
}

// The second Connect is made while the first connection is live. The server must end the old peer
// with Reconnect and announce a new one; both ends then agree on connection number 1, and the last
// send shows that the new connection carries data.
TEST(Loopback, ReconnectFromTheSameClientReplacesTheConnection) {
  Harness h;
  auto client = h.MakeClient();
  const Endpoint server = Endpoint::Loopback4(h.server.LocalPort());
  ASSERT_TRUE(client->Connect(server, Bytes{1}));
  ASSERT_TRUE(h.Wait([&] { return h.clientConnects == 1; }));
  ASSERT_TRUE(client->Connect(server, Bytes{2}));
  ASSERT_TRUE(h.Wait([&] { return h.clientConnects == 2 && h.serverPeers.size() == 2; }));
  ASSERT_EQ(h.serverDisconnects.size(), 1u);
  EXPECT_EQ(h.serverDisconnects[0].first, DisconnectReason::Reconnect);
  EXPECT_EQ(h.requestData.back(), Bytes{2});
  EXPECT_EQ(client->Peer()->ConnectionNumber(), 1);
  EXPECT_EQ(h.serverPeers[1]->ConnectionNumber(), 1);
  ASSERT_TRUE(client->Send(Bytes{5}, DeliveryMethod::ReliableOrdered));
  client->Wake();
  ASSERT_TRUE(h.Wait([&] { return h.serverMessages.size() == 1; }));
}

TEST(Loopback, ClientGivesUpAfterTheConnectAttempts) {
  transport_test::RawUdp silent;
  auto clock = std::make_shared<ManualClock>();
  TransportOptions options;
  options.clock = clock;
  // The handler below refers to the waiter and the reason, so both are declared before the client
  // and outlive it.
  Waiter waiter;
  std::optional<DisconnectReason> reason;
  Threaded<NetClient> client(options);
  ClientEvents events;
  events.onDisconnected = [&](DisconnectReason r, std::span<const std::uint8_t>) {
    waiter.Change([&] { reason = r; });
  };
  client.SetEvents(events);
  ASSERT_TRUE(client.Connect(silent.Self(), Bytes{1}));
  // Connect sends the first request itself; each 500 ms step then brings one more, so ten steps
  // make 11. Only the step after that, at 5,500 ms, ends in failure.
  int requests = silent.Receive() ? 1 : 0;
  for (int i = 0; i < 10; ++i) {
    clock->Advance(500);
    client.RunUpdate();
    if (silent.Receive()) requests++;
  }
  EXPECT_EQ(requests, 11);
  clock->Advance(500);
  client.RunUpdate();
  ASSERT_TRUE(waiter.WaitFor([&] { return reason.has_value(); }));
  EXPECT_EQ(*reason, DisconnectReason::ConnectionFailed);
}

// The harness's server still holds the port, so a second bind to it must fail, leave an error text
// and not count as running.
TEST(Loopback, BindFailureIsReported) {
  Harness h;
  TransportOptions options;
  Threaded<NetServer> second(options);
  EXPECT_FALSE(second.Start(h.server.LocalPort()));
  EXPECT_FALSE(second.LastError().empty());
  EXPECT_FALSE(second.IsRunning());
}

}  // namespace
}  // namespace platform::transport
