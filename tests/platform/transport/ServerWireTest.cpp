/*
 * Checks the server's side of the 1.x and 2.x wire protocols at byte level: the tests send raw
 * datagrams from a bare UDP socket, then compare the bytes that come back and the events raised.
 * The server runs on its own threads, so its handlers only record into the fixture's vectors under
 * the waiter's lock, and the tests wait on that same waiter for what they expect. Time is a manual
 * clock that a test advances itself, followed by Wake or RunUpdate so that the server acts on it.
 * All but the last test start from Request, which hands back the pending request to accept or
 * reject.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TestSupport.h"
#include "Vectors.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/threaded/Threaded.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::RawUdp;
using transport_test::Waiter;
using namespace std::chrono_literals;

// One delivered message. The payload is an owned copy, because the handler is given only a span
// and the test looks at it later from another thread.
struct Received {
  Bytes bytes;
  std::uint8_t channel;
  DeliveryMethod method;
};

// A server on a manual clock, driven through a bare socket with the reference's packets.
class ServerWire : public ::testing::Test {
 protected:
  // The clock goes into the options before the server is built, and the handlers are set before
  // Start, so no event can come before there is something to record it. The request handler
  // deliberately does not answer: each test decides when to accept or reject.
  void SetUp() override {
    TransportOptions options;
    options.clock = clock;
    server = std::make_unique<Threaded<NetServer>>(options);
    ServerEvents events;
    events.onConnectionRequest = [this](const std::shared_ptr<ConnectionRequest>& r) {
      waiter.Change([&] { requests.push_back(r); });
    };
    events.onPeerConnected = [this](const std::shared_ptr<NetPeer>& p) {
      waiter.Change([&] { connected.push_back(p); });
    };
    events.onPeerDisconnected = [this](const std::shared_ptr<NetPeer>&, DisconnectReason reason,
                                       std::span<const std::uint8_t> data) {
      waiter.Change([&] { disconnects.emplace_back(reason, Bytes(data.begin(), data.end())); });
    };
    events.onMessageReceived = [this](const std::shared_ptr<NetPeer>&,
                                      std::span<const std::uint8_t> m, std::uint8_t channel,
                                      DeliveryMethod method) {
      waiter.Change([&] { messages.push_back({Bytes(m.begin(), m.end()), channel, method}); });
    };
    server->SetEvents(events);
    ASSERT_TRUE(server->Start(0)) << server->LastError();
    port = server->LocalPort();
  }
  // The server's threads raise events into members declared after it.
  void TearDown() override { server.reset(); }

  // Sends the datagram and waits until one more request has been recorded than before, so a test
  // can call it again for a second request. The count is taken before the send; taken after, it
  // could already include the new request and the wait would never end in success. On a timeout
  // the test is marked failed and the newest earlier request, or null, is returned.
  std::shared_ptr<ConnectionRequest> Request(const Bytes& request) {
    const auto before = Count(requests);
    raw.SendTo(port, request);
    EXPECT_TRUE(waiter.WaitFor([&] { return requests.size() > before; }));
    std::lock_guard lock(waiter.Mutex());
    return requests.empty() ? nullptr : requests.back();
  }

  // The vectors grow on the server's threads, so their size is read under the waiter's lock. Do
  // not call this from inside a waiter condition; those read the vectors directly.
  template <class V>
  std::size_t Count(const V& v) {
    std::lock_guard lock(waiter.Mutex());
    return v.size();
  }

  // Shared with the server through its options. It stands still unless a test advances it, so
  // resends, pings and timeouts fall due only when a test says so.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Threaded<NetServer>> server;
  std::uint16_t port = 0;
  RawUdp raw;
  Waiter waiter;
  std::vector<std::shared_ptr<ConnectionRequest>> requests;
  std::vector<std::shared_ptr<NetPeer>> connected;
  std::vector<std::pair<DisconnectReason, Bytes>> disconnects;
  std::vector<Received> messages;
};

TEST_F(ServerWire, AcceptsTheReferenceRequestAndAcksTheHandshakeV1) {
  auto request = Request(Hex(transport_test::kRequestV1));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->WireDialect(), Dialect::V1);
  EXPECT_EQ(request->Data(), Hex(transport_test::kConnectData));
  auto peer = request->Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(Count(connected), 1u) << "peer-connected is raised inside Accept";
  // An accept is the kind byte, the eight bytes of the request's connection time echoed back, the
  // connection number, and five more bytes that are zero here.
  EXPECT_EQ(raw.Receive(), Hex("06 f2 ef d8 8d 7e 29 dd 08 00 00 00 00 00 00"));
  EXPECT_FALSE(request->Accept()) << "a second answer does nothing";

  // A repeated request with the same time gets the stored accept again.
  raw.SendTo(port, Hex(transport_test::kRequestV1));
  EXPECT_EQ(raw.Receive(), Hex("06 f2 ef d8 8d 7e 29 dd 08 00 00 00 00 00 00"));

  raw.SendTo(port, Hex(transport_test::kHandshakeV1));
  ASSERT_TRUE(waiter.WaitFor([&] { return !messages.empty(); }));
  EXPECT_EQ(messages[0].bytes.size(), 29u);
  EXPECT_EQ(messages[0].method, DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(messages[0].channel, 0);
  // An ack is the kind byte, a two-byte window start, the channel, then a bitmap with one bit for
  // each received sequence. Only sequence 0 has come, so the first bitmap byte is 01.
  EXPECT_EQ(raw.Receive(), Hex("02 00 00 02 01 00 00 00 00 00 00 00 00"));
  // A duplicate is not delivered again, but acked again.
  raw.SendTo(port, Hex(transport_test::kHandshakeV1));
  EXPECT_EQ(raw.Receive(), Hex("02 00 00 02 01 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(Count(messages), 1u);
}

TEST_F(ServerWire, MergedReliableHeldUntilTheGapFillsV1) {
  ASSERT_TRUE(Request(Hex(transport_test::kRequestV1))->Accept());
  ASSERT_TRUE(raw.Receive());
  // A merged datagram: after 0c, each part follows its two-byte little-endian length. Both lengths
  // are 08 00, and the parts are sequences 1 and 2 on channel 2, with sequence 0 still missing.
  raw.SendTo(port, Hex("0c 08 00 01 01 00 02 fc 02 00 01 08 00 01 02 00 02 fc 03 00 01"));
  // Bits 1 and 2 give 06: the early packets are acked at once though not delivered. Reading the
  // ack first also shows that the server has handled the datagram before the count is checked.
  EXPECT_EQ(raw.Receive(), Hex("02 00 00 02 06 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(Count(messages), 0u);
  // The handshake is sequence 0. It fills the gap and releases the two held messages behind it,
  // and the next ack has bits 0, 1 and 2 set, which is 07.
  raw.SendTo(port, Hex(transport_test::kHandshakeV1));
  ASSERT_TRUE(waiter.WaitFor([&] { return messages.size() == 3; }));
  EXPECT_EQ(messages[0].bytes.size(), 29u);
  EXPECT_EQ(messages[1].bytes, Hex("fc 02 00 01"));
  EXPECT_EQ(messages[2].bytes, Hex("fc 03 00 01"));
  EXPECT_EQ(raw.Receive(), Hex("02 00 00 02 07 00 00 00 00 00 00 00 00"));
}

TEST_F(ServerWire, SequencedUnreliableAndReliableSequencedV1) {
  ASSERT_TRUE(Request(Hex(transport_test::kRequestV1))->Accept());
  ASSERT_TRUE(raw.Receive());
  raw.SendTo(port, Hex("00 fc 02 00 01"));
  raw.SendTo(port, Hex("01 01 00 01 fc 02 00 01"));
  raw.SendTo(port, Hex("01 01 00 01 fc 02 00 02"));  // repeat of seq 1: dropped
  // Sequence 5 after 1 is delivered without waiting for 2 to 4, since a sequenced channel only
  // asks that numbers move forward.
  raw.SendTo(port, Hex("01 05 00 01 fc 02 00 03"));
  raw.SendTo(port, Hex("01 01 00 03 aa"));
  // The ack waits for the proof of the client's address, the pong to the ping that asks for it.
  const auto ping = raw.Receive();
  ASSERT_TRUE(ping && ping->size() == 3 && (*ping)[0] == 0x03);
  // The pong repeats the ping's two sequence bytes and adds an eight-byte time of the client's
  // own.
  raw.SendTo(port, {0x04, (*ping)[1], (*ping)[2], 0xf2, 0xef, 0xd8, 0x8d, 0x7e, 0x29, 0xdd, 0x08});
  // Five datagrams were sent and the repeat was dropped, which leaves four messages.
  ASSERT_TRUE(waiter.WaitFor([&] { return messages.size() == 4; }));
  EXPECT_EQ(messages[0].method, DeliveryMethod::Unreliable);
  EXPECT_EQ(messages[1].bytes, Hex("fc 02 00 01"));
  EXPECT_EQ(messages[1].method, DeliveryMethod::Sequenced);
  EXPECT_EQ(messages[2].bytes, Hex("fc 02 00 03"));
  EXPECT_EQ(messages[3].method, DeliveryMethod::ReliableSequenced);
  // The ack on this channel names just the last sequence, 1, and carries no bitmap.
  EXPECT_EQ(raw.Receive(), Hex("02 01 00 03"));
}

// The 2.x kinds used here sit one above their 1.x counterparts: accept is 07 instead of 06, ack 03
// instead of 02, pong 05 instead of 04.
TEST_F(ServerWire, TwoXClientGetsTwoXNumbersAndReliableMergedIsSplit) {
  auto request = Request(Hex(transport_test::WithFirstByte(transport_test::kRequestV1, "06")));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->WireDialect(), Dialect::V2);
  ASSERT_TRUE(request->Accept());
  EXPECT_EQ(raw.Receive(), Hex("07 f2 ef d8 8d 7e 29 dd 08 00 00 00 00 00 00"));
  raw.SendTo(port, Hex(transport_test::kHandshakeV2));
  EXPECT_EQ(raw.Receive(), Hex("03 00 00 02 01 00 00 00 00 00 00 00 00"));
  // One reliable packet, sequence 1 on channel 2, holding two messages of length 04 00 each. They
  // share that sequence, so the ack below sets bits 0 and 1 only, which is 03, while three
  // messages have been delivered.
  raw.SendTo(port, Hex("02 01 00 02 04 00 fc 02 00 01 04 00 fc 03 00 01"));
  ASSERT_TRUE(waiter.WaitFor([&] { return messages.size() == 3; }));
  EXPECT_EQ(messages[0].bytes.size(), 29u);
  EXPECT_EQ(messages[1].bytes, Hex("fc 02 00 01"));
  EXPECT_EQ(messages[2].bytes, Hex("fc 03 00 01"));
  EXPECT_EQ(raw.Receive(), Hex("03 00 00 02 03 00 00 00 00 00 00 00 00"));
  raw.SendTo(port, Hex("04 02 00"));  // 2.x ping
  EXPECT_TRUE(raw.ReceiveWhere([](const Bytes& b) { return b.size() == 11 && b[0] == 0x05; }));
  // A 1.x Disconnect byte means ConnectAccept in 2.x and is not taken as a disconnect.
  raw.SendTo(port, Hex("07 f2 ef d8 8d 7e 29 dd 08"));
  raw.SendTo(port, Hex("08 f2 ef d8 8d 7e 29 dd 08 09"));
  // Had the 07 before it been taken as a disconnect, the first entry would carry no data; the 09
  // shows that it came from the 08 packet.
  ASSERT_TRUE(waiter.WaitFor([&] { return !disconnects.empty(); }));
  EXPECT_EQ(disconnects[0].first, DisconnectReason::RemoteConnectionClose);
  EXPECT_EQ(disconnects[0].second, Hex("09"));
  // In 2.x numbers this is ShutdownOk, one above the 1.x 0d. The same byte means PeerNotFound to a
  // 1.x client.
  EXPECT_EQ(raw.Receive(), Hex("0e"));
}

TEST_F(ServerWire, RejectCarriesTheReasonByteAndIsRepeatedForTheSameRequest) {
  auto request = Request(Hex(transport_test::kRequestV1));
  ASSERT_TRUE(request);
  const Bytes reason{4};
  request->Reject(reason);
  EXPECT_EQ(raw.Receive(), Hex("07 f2 ef d8 8d 7e 29 dd 08 04"));
  EXPECT_TRUE(request->IsAnswered());
  raw.SendTo(port, Hex(transport_test::kRequestV1));
  EXPECT_EQ(raw.Receive(), Hex("07 f2 ef d8 8d 7e 29 dd 08 04"));
  EXPECT_EQ(Count(requests), 1u);
  clock->Advance(300);
  server->Wake();
  EXPECT_EQ(raw.Receive(), Hex("07 f2 ef d8 8d 7e 29 dd 08 04"));
  // Read before the send, so the wait below ends only once the server has received the ShutdownOk.
  // Advancing the clock earlier could let one more resend out and fail the check for silence.
  const auto received = server->Statistics().packetsReceived;
  raw.SendTo(port, Hex("0d"));
  ASSERT_TRUE(waiter.Poll([&] { return server->Statistics().packetsReceived > received; }));
  clock->Advance(300);
  server->Wake();
  EXPECT_FALSE(raw.Receive(200ms)) << "ShutdownOk ends the resends";
  EXPECT_EQ(Count(disconnects), 0u) << "a reject raises no event";
}

TEST_F(ServerWire, RepeatedPendingRequestUpdatesInsteadOfRaisingAgain) {
  auto request = Request(Hex(transport_test::kRequestV1));
  Bytes newer = Hex(transport_test::kRequestV1);
  newer[5] = 0xf3;  // a newer connection time
  newer.back() = 7;
  raw.SendTo(port, newer);
  raw.SendTo(port, Hex("03 02 00"));  // a ping while pending: PeerNotFound
  // This answer also orders the test: the newer request was sent before the ping, so it has been
  // handled by the time the request's data is checked.
  EXPECT_EQ(raw.Receive(), Hex("0e"));
  EXPECT_EQ(Count(requests), 1u);
  EXPECT_EQ(request->Data().back(), 7);
  ASSERT_TRUE(request->Accept());
  // The accept echoes f3, the time of the newer request, not that of the one first raised.
  EXPECT_EQ(raw.Receive(), Hex("06 f3 ef d8 8d 7e 29 dd 08 00 00 00 00 00 00"));
}

TEST_F(ServerWire, NewerRequestFromConnectedEndpointReplacesThePeer) {
  auto first = Request(Hex(transport_test::kRequestV1))->Accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(raw.Receive());
  Bytes newer = Hex(transport_test::kRequestV1);
  newer[5] = 0xf3;
  auto second = Request(newer);
  ASSERT_TRUE(second);
  // Checked without a wait: the old peer's disconnect must already be recorded when the new
  // request is raised.
  ASSERT_EQ(Count(disconnects), 1u);
  EXPECT_EQ(disconnects[0].first, DisconnectReason::Reconnect);
  auto peer = second->Accept();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ConnectionNumber(), 1);
  EXPECT_EQ(peer->Id(), 0) << "the freed id is reused";
  EXPECT_EQ(raw.Receive(), Hex("06 f3 ef d8 8d 7e 29 dd 08 01 00 00 00 00 00"));
  // Packets of the old connection number are ignored now.
  raw.SendTo(port, Hex(transport_test::kHandshakeV1));
  // The connection number sits above the kind in the first byte: 21 is kind 01 with number 1
  // shifted left by five. The stale handshake went out first, so finding aa as the first message
  // shows that it was ignored.
  raw.SendTo(port, Hex("21 00 00 02 aa"));
  ASSERT_TRUE(waiter.WaitFor([&] { return !messages.empty(); }));
  EXPECT_EQ(messages[0].bytes, Hex("aa"));
}

TEST_F(ServerWire, PingPongAndRoundTripOnTheInjectedClock) {
  auto peer = Request(Hex(transport_test::kRequestV1))->Accept();
  ASSERT_TRUE(raw.Receive());
  raw.SendTo(port, Hex("03 00 00"));  // sequence 0 is never answered
  raw.SendTo(port, Hex("03 02 00"));
  const auto pong = raw.Receive();
  ASSERT_TRUE(pong);
  ASSERT_EQ(pong->size(), 11u);
  EXPECT_EQ(Bytes(pong->begin(), pong->begin() + 3), Hex("04 02 00"));
  EXPECT_EQ(Bytes(pong->begin() + 3, pong->end()), Hex("f2 ef d8 8d 7e 29 dd 08"));

  // The server's pings start at a sequence nobody can guess (their pong proves the
  // client's address) and count up by one.
  clock->Advance(1000);
  server->Wake();
  const auto first = raw.Receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0], 0x03);
  const int sequence = (*first)[1] | (*first)[2] << 8;
  EXPECT_GE(sequence, 1) << "a client answers a first ping of 1 to 16383 only";
  EXPECT_LE(sequence, 16383);
  clock->Advance(40);
  raw.SendTo(port,
             {0x04, (*first)[1], (*first)[2], 0xf2, 0xef, 0xd8, 0x8d, 0x7e, 0x29, 0xdd, 0x08});
  // The pong arrives 40 ms after the ping on the manual clock, so the round trip is 40 and Ping,
  // half of it, is 20.
  ASSERT_TRUE(waiter.Poll([&] { return peer->RoundTripTime() == 40; }));
  EXPECT_EQ(peer->Ping(), 20);

  // The time in a pong is the peer's to choose. The most negative one used to overflow the
  // signed sum of the remote time delta; it wraps now, as the peer's own arithmetic does.
  const auto before = peer->RemoteTimeDelta();
  clock->Advance(1000);
  server->Wake();
  const auto ping = raw.ReceiveWhere([](const Bytes& b) { return b.size() == 3 && b[0] == 0x03; });
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)[1] | (*ping)[2] << 8, (sequence + 1) % 32768);
  // The time is little-endian, so 0x80 in the last byte sets only the sign bit: the lowest 64-bit
  // value.
  Bytes hostile = {0x04, (*ping)[1], (*ping)[2], 0, 0, 0, 0, 0, 0, 0, 0x80};
  raw.SendTo(port, hostile);
  ASSERT_TRUE(waiter.Poll([&] { return peer->RemoteTimeDelta() != before; }));
}

TEST_F(ServerWire, SilentPeerTimesOutAfterTheDisconnectTimeout) {
  auto peer = Request(Hex(transport_test::kRequestV1))->Accept();
  ASSERT_TRUE(raw.Receive());
  clock->Advance(5000);
  // RunUpdate is used instead of Wake because the result is checked right after it: the update
  // must be done when the call returns.
  server->RunUpdate();
  EXPECT_EQ(Count(disconnects), 0u) << "exactly the timeout is not yet silence beyond it";
  clock->Advance(1);
  server->RunUpdate();
  ASSERT_EQ(Count(disconnects), 1u);
  EXPECT_EQ(disconnects[0].first, DisconnectReason::Timeout);
  EXPECT_FALSE(peer->IsConnected());
  raw.SendTo(port, Hex(transport_test::kHandshakeV1));
  EXPECT_TRUE(raw.ReceiveWhere([](const Bytes& b) { return b == Bytes{0x0e}; }))
      << "the timed-out peer is forgotten";
  EXPECT_EQ(server->GetPeerById(0), nullptr);
}

TEST_F(ServerWire, KickSendsTheDataRaisesInsideTheCallAndResends) {
  auto peer = Request(Hex(transport_test::kRequestV1))->Accept();
  ASSERT_TRUE(raw.Receive());
  const Bytes reason{7};
  peer->Disconnect(reason);
  ASSERT_EQ(Count(disconnects), 1u);
  EXPECT_EQ(disconnects[0].first, DisconnectReason::DisconnectPeerCalled);
  EXPECT_EQ(raw.Receive(), Hex("07 f2 ef d8 8d 7e 29 dd 08 07"));
  EXPECT_FALSE(peer->Send(Bytes{1}, DeliveryMethod::ReliableOrdered));
  // The client has not answered with ShutdownOk, so the same Disconnect, data included, is sent
  // again once its resend falls due.
  clock->Advance(300);
  server->Wake();
  EXPECT_EQ(raw.Receive(), Hex("07 f2 ef d8 8d 7e 29 dd 08 07"));
}

TEST_F(ServerWire, StopSendsOneDisconnectPerPeerAndRaisesNothing) {
  ASSERT_TRUE(Request(Hex(transport_test::kRequestV1))->Accept());
  ASSERT_TRUE(raw.Receive());
  server->Stop();
  EXPECT_EQ(raw.Receive(), Hex("07 f2 ef d8 8d 7e 29 dd 08"));
  EXPECT_EQ(Count(disconnects), 0u);
  EXPECT_FALSE(server->IsRunning());
  EXPECT_EQ(server->FirstPeer(), nullptr);
}

TEST_F(ServerWire, UnknownEndpointsGetNoAnswerLargerThanTheirPacket) {
  struct Case {
    std::string sent;
    std::optional<std::string> answer;
  };
  // Each row is sent by an endpoint that has no peer. The two connect requests differ in the
  // protocol id, 0c against 0d, and in the address size, 0x10 (16) against 0x14 (20): the wrong id
  // is answered, the wrong size is met with silence.
  const Case cases[] = {
      {"03 02 00", "0e"},                                               // ping: PeerNotFound
      {"07 f2 ef d8 8d 7e 29 dd 08", "0d"},                             // disconnect: ShutdownOk
      {"0e f2 ef d8 8d 7e 29 dd 08 00 01 00 00 00 00", "0e 01"},        // probe
      {"0f f2 ef d8 8d 7e 29 dd 08 00 01 00 00 00 00", "0f 01"},        // 2.x probe
      {"05 0c 00 00 00 f2 ef d8 8d 7e 29 dd 08 00 00 00 00 10", "0f"},  // wrong protocol id
      {"0e", std::nullopt},                                             // bare PeerNotFound
      {"08 00", std::nullopt},                                          // unconnected message
      {"1f 00 00 00", std::nullopt},                                    // unknown kind
      {"05 0d 00 00 00 f2 ef d8 8d 7e 29 dd 08 00 00 00 00 14", std::nullopt},  // address 20
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const Bytes sent = Hex(c.sent);
    raw.SendTo(port, sent);
    // Silence can only be shown by waiting it out, so those rows use a short wait, while an
    // expected answer gets the full deadline.
    const auto answer = raw.Receive(c.answer ? transport_test::kDeadline : 100ms);
    if (c.answer) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, Hex(*c.answer));
      EXPECT_LE(answer->size(), sent.size());
    } else {
      EXPECT_FALSE(answer);
    }
  }
  EXPECT_EQ(Count(requests), 0u);
  EXPECT_GE(server->Statistics().packetsDropped, 2u);
}

}  // namespace
}  // namespace platform::transport
