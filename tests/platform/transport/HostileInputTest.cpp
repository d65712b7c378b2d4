#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "Vectors.h"
#include "platform/logging/CaptureSink.h"
#include "platform/transport/Limits.h"
#include "platform/transport/NetServer.h"

namespace platform::transport {
namespace {

using transport_test::Hex;
using Bytes = std::vector<std::uint8_t>;

// A server without sockets: datagrams go in through InjectDatagram, answers are captured by
// the tap, time moves only when the test says.
class Hostile : public ::testing::Test {
 protected:
  void Make(TransportOptions options = {}) {
    options.clock = clock;
    server = std::make_unique<NetServer>(options);
    ServerEvents events;
    events.onConnectionRequest = [this](const std::shared_ptr<ConnectionRequest>& r) {
      requests.push_back(r);
      if (autoAccept) r->Accept();
    };
    events.onPeerDisconnected = [this](const std::shared_ptr<NetPeer>&, DisconnectReason reason,
                                       std::span<const std::uint8_t>) {
      reasons.push_back(reason);
    };
    events.onMessageReceived =
        [this](const std::shared_ptr<NetPeer>&, std::span<const std::uint8_t> m, std::uint8_t,
               DeliveryMethod) { messages.emplace_back(m.begin(), m.end()); };
    server->SetEvents(events);
    server->SetDatagramTap([this](std::span<const std::uint8_t> d, const Endpoint& to) {
      sent.emplace_back(to, Bytes(d.begin(), d.end()));
    });
  }
  void SetUp() override { Make(); }
  // The server's stop sends through the tap, which writes into members declared later.
  void TearDown() override { server.reset(); }

  Endpoint Client(std::uint16_t port = 40000) { return Endpoint::Loopback4(port); }
  void Inject(const Bytes& d, const Endpoint& from) { server->InjectDatagram(d, from); }
  std::shared_ptr<NetPeer> Connect(const Endpoint& from, const std::string& first = "05") {
    Inject(Hex(transport_test::WithFirstByte(transport_test::kRequestV1, first)), from);
    auto peer = server->FirstPeer();
    sent.clear();
    return peer;
  }
  std::size_t BytesSentTo(const Endpoint& to) const {
    std::size_t total = 0;
    for (const auto& [e, d] : sent) {
      if (e == to) total += d.size();
    }
    return total;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<NetServer> server;
  bool autoAccept = true;
  std::vector<std::shared_ptr<ConnectionRequest>> requests;
  std::vector<DisconnectReason> reasons;
  std::vector<Bytes> messages;
  std::vector<std::pair<Endpoint, Bytes>> sent;
};

TEST_F(Hostile, MalformedPacketsFromAConnectedPeerAreDroppedAndCounted) {
  auto peer = Connect(Client());
  ASSERT_TRUE(peer && peer->IsConnected());
  const std::string cases[] = {
      "",                                        // empty
      "1f",                                      // unknown kind
      "12",                                      // 18: first invalid number of 1.x
      "03 02",                                   // truncated ping
      "04 02 00 f2 ef",                          // truncated pong
      "01 00 00",                                // truncated channeled
      "81 00 00 02 01 00",                       // fragment header cut
      "83 02 00",                                // fragment bit on a ping
      "01 00 00 07 aa",                          // channel id 7
      "01 00 80 02 aa",                          // sequence 32768
      "02 00 00 09 00 00 00 00 00 00 00 00 00",  // ack on channel 9
      "0c 05 00 00 aa",                          // merged entry past the end
      "0c 04 00 0c 01 00 00",                    // merged inside merged
      "0c 0a 00 05 0d 00 00 00 00 00 00 00 00",  // connect request inside merged
      "81 00 00 01 01 00 00 00 01 00 aa",        // fragment on the sequenced channel
      "09 00 04 00 00",                          // MtuCheck too small
  };
  auto dropped = server->Statistics().packetsDropped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    Inject(Hex(c), Client());
    EXPECT_GT(server->Statistics().packetsDropped, dropped);
    dropped = server->Statistics().packetsDropped;
  }
  Inject(Bytes(kMaxDatagramSize + 1, 0), Client());
  EXPECT_GT(server->Statistics().packetsDropped, dropped);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(peer->IsConnected());
  server->RunUpdate();
  // A well-formed packet still gets through afterwards.
  Inject(Hex("00 aa"), Client());
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(Hostile, WrongConnectionNumberAndOutOfStatePacketsAreIgnored) {
  auto peer = Connect(Client());
  Inject(Hex("20 aa"), Client());  // unreliable on connection number 1
  Inject(Hex("06 f2 ef d8 8d 7e 29 dd 08 00 00 00 00 00 00"), Client());  // accept to a server
  Inject(Hex("07 00 00 00 00 00 00 00 00"), Client());  // disconnect with the wrong time
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(peer->IsConnected());
  EXPECT_TRUE(reasons.empty());
  EXPECT_TRUE(sent.empty()) << "a disconnect failing the time check gets no answer";
}

TEST_F(Hostile, MtuChecksFromAPeerAreAnsweredWithTheSameSize) {
  Connect(Client());
  Bytes check(1164, 0);
  check[0] = 0x09;
  check[1] = 0x8c;
  check[2] = 0x04;
  check[1160] = 0x8c;
  check[1161] = 0x04;
  Inject(check, Client());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second.size(), 1164u);
  EXPECT_EQ(sent[0].second[0], 0x0a);
}

TEST_F(Hostile, PendingRequestsAreCapped) {
  TransportOptions options;
  options.maxPendingRequests = 3;
  Make(options);
  autoAccept = false;
  for (std::uint16_t port = 1; port <= 5; ++port) {
    Inject(Hex(transport_test::kRequestV1), Client(port));
  }
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_EQ(server->Statistics().requestsDropped, 2u);
  // Unanswered requests are forgotten after two timeouts, freeing the budget.
  clock->Advance(10'001);
  server->RunUpdate();
  EXPECT_TRUE(requests[0]->IsAnswered());
  EXPECT_FALSE(requests[0]->Accept());
  Inject(Hex(transport_test::kRequestV1), Client(9));
  EXPECT_EQ(requests.size(), 4u);
}

TEST_F(Hostile, FragmentCountsAndReassemblyMemoryAreBounded) {
  TransportOptions options;
  options.maxReassemblyBytesPerPeer = 16 * 1024;
  options.maxReassemblyBytesTotal = 24 * 1024;
  Make(options);
  auto peer = Connect(Client());
  // Each part is its own reliable-unordered packet (channel 0), so ordering never holds it.
  std::uint16_t sequence = 0;
  auto part = [&](std::uint16_t id, std::uint16_t index, std::uint16_t total,
                  const Endpoint& from) {
    Bytes p{0x81,
            static_cast<std::uint8_t>(sequence),
            static_cast<std::uint8_t>(sequence >> 8),
            0,
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(total),
            static_cast<std::uint8_t>(total >> 8)};
    p.resize(p.size() + 100, 0x5a);
    sequence++;
    Inject(p, from);
  };
  auto dropped = server->Statistics().packetsDropped;
  part(1, 0, 0, Client());      // zero parts
  part(2, 3, 3, Client());      // part out of range
  part(3, 0, 65535, Client());  // more parts than the budget could ever hold
  EXPECT_EQ(server->Statistics().packetsDropped, dropped + 3);
  // Parts of one message fill the per-peer budget, then are refused.
  for (std::uint16_t i = 0; i < 40; ++i) part(4, i, 50, Client());
  EXPECT_GT(server->Statistics().packetsDropped, dropped + 3);
  EXPECT_TRUE(messages.empty());
  // A second peer hits the total budget sooner.
  auto other = Connect(Client(40001));
  sequence = 0;
  dropped = server->Statistics().packetsDropped;
  for (std::uint16_t i = 0; i < 40; ++i) part(5, i, 50, Client(40001));
  EXPECT_GT(server->Statistics().packetsDropped, dropped);
  // Ending the first connection gives its memory back, and a complete message goes through.
  peer->Disconnect();
  sequence = 40;
  for (std::uint16_t i = 0; i < 3; ++i) part(6, i, 3, Client(40001));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 300u);
}

TEST_F(Hostile, IncompleteMessagesPerPeerAreCapped) {
  TransportOptions options;
  options.maxReassemblyBytesPerPeer = 64u << 20;
  options.maxReassemblyBytesTotal = 64u << 20;
  Make(options);
  Connect(Client());
  const auto before = server->Statistics().packetsDropped;
  for (std::uint16_t id = 0; id < kMaxIncompleteMessagesPerPeer + 1; ++id) {
    Bytes p{0x81, static_cast<std::uint8_t>(id), 0, 0, static_cast<std::uint8_t>(id), 0, 0, 0, 2, 0,
            1};
    Inject(p, Client());
  }
  EXPECT_EQ(server->Statistics().packetsDropped, before + 1);
}

TEST_F(Hostile, QueuedBytesPerPeerAreCapped) {
  TransportOptions options;
  options.maxQueuedBytesPerPeer = 4096;
  Make(options);
  auto peer = Connect(Client());
  EXPECT_TRUE(peer->Send(Bytes(3000, 1), DeliveryMethod::ReliableOrdered));
  EXPECT_FALSE(peer->Send(Bytes(2000, 1), DeliveryMethod::ReliableOrdered));
  EXPECT_EQ(server->Statistics().sendsRefused, 1u);
  // Acknowledged data leaves the budget.
  server->RunUpdate();
  Inject(Hex("02 00 00 02 07 00 00 00 00 00 00 00 00"), Client());
  EXPECT_TRUE(peer->Send(Bytes(2000, 1), DeliveryMethod::ReliableOrdered));
}

TEST_F(Hostile, NoAmplificationTowardsUnconnectedEndpoints) {
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    const Endpoint from = Client(static_cast<std::uint16_t>(1000 + i));
    Bytes d(1 + random() % 64);
    for (auto& b : d) b = static_cast<std::uint8_t>(random());
    if (i % 3 == 0) d[0] = static_cast<std::uint8_t>(random() % 19);
    Inject(d, from);
    ASSERT_LE(BytesSentTo(from), d.size()) << "datagram " << i;
  }
}

TEST_F(Hostile, RejectResendsStayWithinWhatTheEndpointSent) {
  autoAccept = false;
  const Bytes request = Hex(transport_test::kRequestV1);
  Inject(request, Client());
  ASSERT_EQ(requests.size(), 1u);
  requests[0]->Reject(Bytes{4});
  for (int i = 0; i < 20; ++i) {
    clock->Advance(300);
    server->RunUpdate();
  }
  EXPECT_GE(sent.size(), 2u);
  EXPECT_LE(BytesSentTo(Client()), request.size());
}

TEST_F(Hostile, AForgottenPeerIsAnsweredInItsOwnNumbering) {
  auto peer = Connect(Client(), "06");
  ASSERT_EQ(peer->WireDialect(), Dialect::V2);
  clock->Advance(5001);
  server->RunUpdate();
  ASSERT_EQ(reasons, std::vector{DisconnectReason::Timeout});
  ASSERT_EQ(server->FirstPeer(), nullptr);
  Inject(Hex("04 03 00"), Client());  // a 2.x ping, which 1.x would read as a Pong
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, Hex("0f"));
  // A stranger is read in the default numbering, where that is a truncated Pong.
  Inject(Hex("04 03 00"), Client(40005));
  EXPECT_EQ(sent.size(), 1u);
  Inject(Hex("03 03 00"), Client(40005));
  EXPECT_EQ(sent.back().second, Hex("0e"));
}

TEST_F(Hostile, BadInputIsLoggedWithReasonFieldAndPeerAtALimitedRate) {
  platform::logging::ScopedCapture capture;
  Connect(Client());
  for (int i = 0; i < 30; ++i) Inject(Hex("01 00 00 07 aa"), Client());
  const auto events = capture->WithTemplate("Dropped packet from {EndPoint}: {Reason} ({Field})");
  ASSERT_EQ(events.size(), 10u);
  auto text = [&](const char* name) {
    const auto* value = events[0].Find(name);
    return value ? platform::logging::ValueText(*value, false) : std::string();
  };
  EXPECT_EQ(text("EndPoint"), "127.0.0.1:40000");
  EXPECT_EQ(text("Reason"), "bad channel id");
  EXPECT_EQ(text("Field"), "Channeled.channelId");
  EXPECT_EQ(server->Statistics().packetsDropped, 30u);
}

TEST(TransportOptionsTest, OutOfRangeSettingsAreRefusedByName) {
  struct Case {
    const char* name;
    void (*change)(TransportOptions&);
  };
  const Case cases[] = {
      {"updateIntervalMs", [](TransportOptions& o) { o.updateIntervalMs = 0; }},
      {"disconnectTimeoutMs", [](TransportOptions& o) { o.disconnectTimeoutMs = 15; }},
      {"maxPendingRequests", [](TransportOptions& o) { o.maxPendingRequests = 0; }},
      {"maxQueuedBytesPerPeer", [](TransportOptions& o) { o.maxQueuedBytesPerPeer = 10; }},
      {"maxReassemblyBytesTotal",
       [](TransportOptions& o) { o.maxReassemblyBytesTotal = o.maxReassemblyBytesPerPeer - 1; }},
  };
  for (const auto& c : cases) {
    TransportOptions options;
    c.change(options);
    try {
      NetServer server(options);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(TransportOptions{}.Validate());
}

}  // namespace
}  // namespace platform::transport
