/*
 * Checks the exact bytes a client exchanges with a server over UDP, and the events and state that
 * follow. Each test completes the handshake through the fixture's Connect, except the one for a
 * refused attempt, then moves the clock or sends raw packets and compares what comes back. Event
 * handlers record into counters and vectors inside waiter.Change, and the tests wait on those same
 * members before asserting. Packets are read in the order they were sent, so each expected reply
 * has to be received before the next step.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "TestSupport.h"
#include "Vectors.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/Packets.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::RawUdp;
using transport_test::Waiter;

// Our client against a bare socket playing the server, on a manual clock.
class ClientWire : public ::testing::Test {
 protected:
  void SetUp() override {
    TransportOptions options;
    options.clock = clock;
    client = std::make_unique<Threaded<NetClient>>(options);
    ClientEvents events;
    events.onConnected = [this](const std::shared_ptr<NetPeer>&) {
      waiter.Change([&] { connects++; });
    };
    events.onDisconnected = [this](DisconnectReason r, std::span<const std::uint8_t> d) {
      // The span only views the data, so the handler stores its own copy for the test to read
      // later.
      waiter.Change([&] { disconnects.emplace_back(r, Bytes(d.begin(), d.end())); });
    };
    events.onMessageReceived = [this](std::span<const std::uint8_t> m, std::uint8_t,
                                      DeliveryMethod) {
      waiter.Change([&] { messages.emplace_back(m.begin(), m.end()); });
    };
    client->SetEvents(events);
  }
  // Members are destroyed in reverse order of declaration, so connects, disconnects and messages
  // would go before the client whose handlers write to them. Resetting the client here ends it
  // while they still exist.
  void TearDown() override { client.reset(); }

  // Connects and answers the request with an accept for connection number `number`.
  Bytes Connect(std::uint8_t number = 0) {
    // EXPECT is used throughout because ASSERT needs a function returning void; a missing request
    // therefore returns empty bytes by hand.
    EXPECT_TRUE(client->Connect(server.Self(), Hex(transport_test::kConnectData)));
    auto request = server.Receive();
    EXPECT_TRUE(request);
    if (!request) return {};
    ConnectRequestPacket parsed;
    EXPECT_EQ(ParseConnectRequest(*request, parsed), ConnectRequestStatus::Ok);
    time = parsed.connectTime;
    std::array<std::uint8_t, kConnectAcceptSize> accept{};
    // The accept echoes the connect time read from the request, and its last field, 3, is what
    // RemoteId() is later expected to return.
    WriteConnectAccept(Dialect::V1, PacketProperty::ConnectAccept, accept,
                       {time, number, false, 3});
    server.SendTo(client->LocalPort(), Bytes(accept.begin(), accept.end()));
    // The count must be exactly 1, so this helper serves one connection per test.
    EXPECT_TRUE(waiter.WaitFor([&] { return connects == 1; }));
    return *request;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RawUdp server;
  Waiter waiter;
  std::unique_ptr<Threaded<NetClient>> client;
  std::int64_t time = 0;
  int connects = 0;
  std::vector<std::pair<DisconnectReason, Bytes>> disconnects;
  std::vector<Bytes> messages;
};

TEST_F(ClientWire, RequestMatchesTheReferenceLayoutAndTheAcceptIsAdopted) {
  const Bytes request = Connect(2);
  ASSERT_EQ(request.size(), 55u);
  EXPECT_EQ(request[0], 0x05);
  EXPECT_EQ(Bytes(request.begin() + 1, request.begin() + 5), Hex("0d 00 00 00"));
  // The connect data fills the tail of the request: 55 - 34 = 21 bytes. Bytes 5 to 33 are not
  // compared here.
  EXPECT_EQ(Bytes(request.begin() + 34, request.end()), Hex(transport_test::kConnectData));
  EXPECT_EQ(client->Peer()->ConnectionNumber(), 2);
  EXPECT_EQ(client->Peer()->RemoteId(), 3);
  // The client speaks with the adopted number: an unreliable message carries it.
  ASSERT_TRUE(client->Send(Bytes{0xaa}, DeliveryMethod::Unreliable));
  client->RunUpdate();
  // The connection number sits above the low five bits of the first byte: 2 << 5 = 0x40, with kind
  // 0 for Unreliable, then the message.
  EXPECT_EQ(server.Receive(), Hex("40 aa"));
}

// A whole reliable message leaves as one Channeled packet: the header with the connection
// number, its sequence and channel, then the message as it was given; each method and size
// (empty, one byte, the largest one packet carries) in its own packet, and the first of a
// message too large for one packet as a fragment.
TEST_F(ClientWire, ReliableMessagesLeaveAsChanneledPacketsOfTheirExactBytes) {
  Connect(2);
  struct Case {
    DeliveryMethod method;
    std::size_t size;
    std::uint16_t sequence;
  };
  // Sequences count separately for each method, so ReliableOrdered goes 0, 1, 2 across the other
  // cases, while ReliableSequenced starts at 1. Reordering or adding cases changes the expected
  // numbers.
  const Case cases[] = {
      {DeliveryMethod::ReliableOrdered, 1, 0},
      {DeliveryMethod::ReliableOrdered, 0, 1},
      {DeliveryMethod::ReliableUnordered, 3, 0},
      {DeliveryMethod::ReliableSequenced, 2, 1},
      {DeliveryMethod::ReliableOrdered, kMaxChanneledPayload, 2},
  };
  for (const Case& c : cases) {
    Bytes message(c.size);
    // The pattern runs 1, 8, 15 and so on, and repeats only after 256 bytes, so shifted or swapped
    // bytes show up.
    for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(client->Send(message, c.method));
    client->RunUpdate();
    const auto packet = server.Receive();
    ASSERT_TRUE(packet);
    // The header written into room made beforehand: g++ 12 at -O3 reports a false overread
    // when the message is appended to a four-byte vector.
    Bytes expected(kChanneledHeaderSize + message.size());
    // Connection number 2 gives 0x40, and kind 1, Channeled, makes it 0x41. The sequence follows
    // low byte first, and the method's own value serves as the channel id.
    expected[0] = 0x41;
    expected[1] = static_cast<std::uint8_t>(c.sequence & 0xFF);
    expected[2] = static_cast<std::uint8_t>(c.sequence >> 8);
    expected[3] = static_cast<std::uint8_t>(c.method);
    std::copy(message.begin(), message.end(), expected.begin() + kChanneledHeaderSize);
    EXPECT_EQ(*packet, expected) << "method " << static_cast<int>(c.method) << ", " << c.size
                                 << " bytes";
  }
  // One byte past the largest single-packet payload is enough to force fragments.
  const Bytes large(kMaxChanneledPayload + 1, 0x5a);
  ASSERT_TRUE(client->Send(large, DeliveryMethod::ReliableOrdered));
  client->RunUpdate();
  const auto first = server.Receive();
  ASSERT_TRUE(first);
  ASSERT_GT(first->size(), kChanneledHeaderSize + kFragmentHeaderSize);
  EXPECT_EQ((*first)[0], 0x41 | kFragmentedBit) << "the first part is a fragment";
}

TEST_F(ClientWire, AnswersPingsAcksDataAndMeasuresRoundTrips) {
  Connect();
  // A ping with sequence 5; the pong must repeat that sequence. Only its first three bytes are
  // compared.
  server.SendTo(client->LocalPort(), Hex("03 05 00"));
  const auto pong = server.Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(Bytes(pong->begin(), pong->begin() + 3), Hex("04 05 00"));
  server.SendTo(client->LocalPort(), Hex(transport_test::kHandshakeV1));
  ASSERT_TRUE(waiter.WaitFor([&] { return messages.size() == 1; }));
  // The ack names channel 2 and window start 0, followed by a nine-byte bitmap. Its first byte,
  // 01, has bit 0 set, which acknowledges sequence 0.
  EXPECT_EQ(server.Receive(), Hex("02 00 00 02 01 00 00 00 00 00 00 00 00"));

  clock->Advance(1000);
  client->RunUpdate();
  EXPECT_EQ(server.Receive(), Hex("03 02 00"));
  clock->Advance(24);
  // The pong carries the ping's sequence, 2. The clock moved 24 ms between the two, so the round
  // trip must come out as exactly 24.
  server.SendTo(client->LocalPort(), Hex("04 02 00 f2 ef d8 8d 7e 29 dd 08"));
  // None of the handlers set here reports a new round-trip time, so the value is polled instead of
  // awaited through an event.
  ASSERT_TRUE(waiter.Poll([&] { return client->Peer()->RoundTripTime() == 24; }));
}

TEST_F(ClientWire, TimesOutAfterFiveSecondsOfSilence) {
  Connect();
  // One millisecond past the five-second limit.
  clock->Advance(5001);
  client->RunUpdate();
  ASSERT_TRUE(waiter.WaitFor([&] { return disconnects.size() == 1; }));
  EXPECT_EQ(disconnects[0].first, DisconnectReason::Timeout);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientWire, RestartedServerLeadsToPeerNotFound) {
  Connect();
  // A bare PeerNotFound does not end the connection at once: the client first sends back a 15-byte
  // probe of the same kind, with byte 10 set to 1. Only the second answer, 0e 01, confirms that
  // the peer is unknown and brings the disconnect.
  server.SendTo(client->LocalPort(), Hex("0e"));
  const auto probe = server.Receive();
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->size(), 15u);
  EXPECT_EQ((*probe)[0], 0x0e);
  EXPECT_EQ((*probe)[10], 1);
  server.SendTo(client->LocalPort(), Hex("0e 01"));
  ASSERT_TRUE(waiter.WaitFor([&] { return disconnects.size() == 1; }));
  EXPECT_EQ(disconnects[0].first, DisconnectReason::PeerNotFound);
}

TEST_F(ClientWire, InvalidProtocolEndsTheAttempt) {
  // The fixture's helper would send an accept, so the client connects directly and the attempt is
  // still pending when the refusal arrives. The disconnect event is expected even though the
  // connection was never established.
  ASSERT_TRUE(client->Connect(server.Self(), Bytes{1}));
  ASSERT_TRUE(server.Receive());
  server.SendTo(client->LocalPort(), Hex("0f"));
  ASSERT_TRUE(waiter.WaitFor([&] { return disconnects.size() == 1; }));
  EXPECT_EQ(disconnects[0].first, DisconnectReason::InvalidProtocol);
}

}  // namespace
}  // namespace platform::transport
