#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "HostileFixture.h"
#include "Vectors.h"
#include "platform/logging/CaptureSink.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/channel/CompactPacketQueue.h"
#include "platform/transport/threaded/Threaded.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketBuffer.h"

namespace platform::transport {
namespace {

using transport_test::Hex;
using transport_test::Hostile;
using Bytes = std::vector<std::uint8_t>;

// One part of a fragmented message on channel 0 (ReliableUnordered), `size` payload bytes.
Bytes FragmentPart(std::uint16_t sequence, std::uint16_t id, std::uint16_t index,
                   std::uint16_t total, std::size_t size) {
  const std::uint8_t head[] = {0x81,
                               static_cast<std::uint8_t>(sequence),
                               static_cast<std::uint8_t>(sequence >> 8),
                               0,
                               static_cast<std::uint8_t>(id),
                               static_cast<std::uint8_t>(id >> 8),
                               static_cast<std::uint8_t>(index),
                               static_cast<std::uint8_t>(index >> 8),
                               static_cast<std::uint8_t>(total),
                               static_cast<std::uint8_t>(total >> 8)};
  // Sized once and the head copied in: g++ 12 misreads a list-initialised
  // vector grown by resize() as an over-read of the list.
  Bytes p(sizeof head + size, 0x5a);
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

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
  // No reserve: here the shared total alone bounds the second peer.
  options.reassemblyBytesReservePerPeer = 0;
  Make(options);
  auto peer = Connect(Client());
  // Each part is its own reliable-unordered packet (channel 0), so ordering never holds it.
  std::uint16_t sequence = 0;
  auto part = [&](std::uint16_t id, std::uint16_t index, std::uint16_t total,
                  const Endpoint& from) {
    Inject(FragmentPart(sequence++, id, index, total, 1000), from);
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
  EXPECT_EQ(messages[0].size(), 3000u);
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

// A reliable message that finds no room used to be refused in silence, both sides staying
// connected while the receiver's ordered stream had a hole. It now ends the connection with
// a reason; an unreliable one is dropped, as its method allows.
TEST_F(Hostile, QueuedBytesPerPeerAreCappedAndAReliableSendPastThemEndsTheConnection) {
  platform::logging::ScopedCapture capture;
  TransportOptions options;
  // Room for four waiting 1,024-byte packets.
  options.maxQueuedBytesPerPeer = 4 * CompactPacketQueue::HeldBytes(kMtu);
  options.sendBudgetDisconnectData = {7};
  Make(options);
  auto peer = ConnectProven(Client());
  // Three fragments: two of 1,024 bytes and one of 10 + 972, each with its 2-byte length.
  ASSERT_TRUE(peer->Send(Bytes(3000, 1), DeliveryMethod::ReliableOrdered));
  EXPECT_EQ(server->Statistics().queuedBytes, 2 * 1026u + 984u);
  ASSERT_TRUE(peer->Send(Bytes(1023, 2), DeliveryMethod::Unreliable));
  EXPECT_FALSE(peer->Send(Bytes(1023, 3), DeliveryMethod::Unreliable));
  EXPECT_EQ(server->Statistics().sendsOverBudget, 1u);
  server->RunUpdate();
  EXPECT_TRUE(reasons.empty());
  EXPECT_TRUE(peer->IsConnected());
  // Acknowledged data leaves the budget.
  Inject(Hex("02 00 00 02 07 00 00 00 00 00 00 00 00"), Client());
  EXPECT_EQ(server->Statistics().queuedBytes, 0u);
  ASSERT_TRUE(peer->Send(Bytes(3000, 1), DeliveryMethod::ReliableOrdered));

  EXPECT_FALSE(peer->Send(Bytes(2000, 1), DeliveryMethod::ReliableOrdered));
  EXPECT_EQ(server->Statistics().peersCutOffOverBudget, 1u);
  // Nothing queued after the refused message could arrive without it.
  EXPECT_FALSE(peer->Send(Bytes{4}, DeliveryMethod::ReliableOrdered));
  EXPECT_FALSE(peer->Send(Bytes{4}, DeliveryMethod::Unreliable));
  EXPECT_EQ(server->Statistics().sendsToEndedPeers, 2u);
  EXPECT_EQ(server->Statistics().sendsRefused, 4u);
  sent.clear();
  server->RunUpdate();
  EXPECT_EQ(reasons, std::vector{DisconnectReason::DisconnectPeerCalled});
  EXPECT_FALSE(peer->IsConnected());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].second, Hex("07 f2 ef d8 8d 7e 29 dd 08 07"));
  EXPECT_EQ(server->Statistics().queuedBytes, 0u);
  EXPECT_EQ(capture->WithTemplate("Disconnected peer {EndPoint}: {Reason}").size(), 1u);
  EXPECT_EQ(capture
                ->WithTemplate("Sends refused so far: {TooLarge} too large, {OverBudget} "
                               "unreliable past the queued budget (dropped), {CutOff} peers "
                               "disconnected past it")
                .size(),
            1u);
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
  // A stranger's 3-byte 04 can only be a 2.x ping (1.x would need an 11-byte Pong); its
  // 03 03 00 can only be a 1.x ping (a 2.x Ack needs 4 bytes).
  Inject(Hex("04 03 00"), Client(40005));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().second, Hex("0f"));
  Inject(Hex("03 03 00"), Client(40005));
  ASSERT_EQ(sent.size(), 3u);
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

// Hostile peers holding incomplete messages used to fill the endpoint's one reassembly pool
// (20 peers with the default 4 MiB each against 64 MiB; scaled down here); a third party's
// 2-part message was then acknowledged by its reliable channel and silently dropped. Each
// peer now keeps a reserve that the others cannot take.
TEST_F(Hostile, OnePeersFragmentsNeverCostAnotherPeersMessage) {
  TransportOptions options;
  options.maxReassemblyBytesPerPeer = 256 * 1024;
  options.maxReassemblyBytesTotal = 1024 * 1024;
  Make(options);
  for (std::uint16_t h = 0; h < 6; ++h) {
    const Endpoint from = Client(static_cast<std::uint16_t>(41000 + h));
    Connect(from);
    std::uint16_t sequence = 0;
    for (std::uint16_t part = 0; part < 300; ++part) {
      const auto id = static_cast<std::uint16_t>(part / 199);
      Inject(FragmentPart(sequence++, id, part % 199, 200, kMaxFragmentPayload), from);
    }
  }
  ASSERT_TRUE(messages.empty());
  Connect(Client());
  Inject(FragmentPart(0, 7, 0, 2, kMaxFragmentPayload), Client());
  Inject(FragmentPart(1, 7, 1, 2, 100), Client());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), kMaxFragmentPayload + 100);
}

// An incomplete message used to stay until its peer left. Now it is forgotten after the time
// limit and its memory serves new messages.
TEST_F(Hostile, IncompleteMessagesExpire) {
  TransportOptions options;
  options.maxReassemblyBytesPerPeer = 16 * 1024;
  options.reassemblyTimeoutMs = 2000;
  Make(options);
  Connect(Client());
  std::uint16_t sequence = 0;
  for (std::uint16_t part = 0; part < 15; ++part) {
    Inject(FragmentPart(sequence++, 1, part, 20, 1000), Client());
  }
  const auto dropped = server->Statistics().packetsDropped;
  Inject(FragmentPart(sequence++, 2, 0, 2, 1000), Client());
  EXPECT_EQ(server->Statistics().packetsDropped, dropped + 1);  // over the peer's budget
  clock->Advance(1000);
  Inject(Hex("03 01 00"), Client());  // a ping keeps the peer alive
  clock->Advance(1001);
  server->RunUpdate();
  Inject(FragmentPart(sequence++, 3, 0, 2, 1000), Client());
  Inject(FragmentPart(sequence++, 3, 1, 2, 1000), Client());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 2000u);
  // The first message's remaining parts start nothing that could complete it.
  for (std::uint16_t part = 15; part < 20; ++part) {
    Inject(FragmentPart(sequence++, 1, part, 20, 1000), Client());
  }
  EXPECT_EQ(messages.size(), 1u);
}

// A queued 4-byte message used to count a whole packet buffer (1,440 bytes) against the
// 8 MiB budget, though it is held at its own size: a peer could hold only 5,825 messages,
// whatever their size, and a receiver 2 s late lost the rest in silence. The budget now
// counts what each message holds, waiting and in flight, and gets all of it back.
TEST_F(Hostile, QueuedMessagesCountTheBytesTheyHold) {
  TransportOptions options;
  options.maxQueuedBytesPerPeer = 64u << 10;
  Make(options);
  auto peer = ConnectProven(Client());
  const Bytes tiny{1, 2, 3, 4};
  // Waiting: the 4-byte channel header, the message and a 2-byte length.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(peer->Send(tiny, DeliveryMethod::ReliableOrdered));
  EXPECT_EQ(server->Statistics().queuedBytes, 1000u * 10);
  // In flight (a window of 64): the packet's 8 bytes.
  server->RunUpdate();
  EXPECT_EQ(server->Statistics().queuedBytes, 64u * 8 + 936u * 10);
  Inject(Hex("02 00 00 02 ff ff ff ff ff ff ff ff 00"), Client());
  EXPECT_EQ(server->Statistics().queuedBytes, 936u * 10);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->Send(tiny, DeliveryMethod::Unreliable));
  EXPECT_EQ(server->Statistics().queuedBytes, 936u * 10 + 3 * 7);
  server->RunUpdate();
  EXPECT_EQ(server->Statistics().queuedBytes, 64u * 8 + 872u * 10);
  // A peer that never acknowledges holds at most its limit, in bytes.
  std::size_t accepted = 0;
  while (accepted < 20000 && peer->Send(tiny, DeliveryMethod::ReliableOrdered)) accepted++;
  const auto full = server->Statistics().queuedBytes;
  EXPECT_LE(full, options.maxQueuedBytesPerPeer);
  EXPECT_GT(full + 10, options.maxQueuedBytesPerPeer);
  EXPECT_EQ(server->Statistics().peersCutOffOverBudget, 1u);
  server->RunUpdate();
  EXPECT_EQ(reasons, std::vector{DisconnectReason::DisconnectPeerCalled});
  EXPECT_EQ(server->Statistics().queuedBytes, 0u);
}

// Queued and unacknowledged data of all peers shares one budget, and each peer keeps a
// reserve that peers which never acknowledge cannot take.
TEST_F(Hostile, QueuedDataHasOneBudgetForTheEndpointAndAReservePerPeer) {
  // Unreliable messages that each hold 1,024 bytes while they wait.
  constexpr std::size_t kUnit = 1024;
  const Bytes message(kUnit - 2 - kUnreliableHeaderSize, 9);
  TransportOptions options;
  options.maxQueuedBytesPerPeer = 32 * kUnit;
  options.maxQueuedBytesTotal = 48 * kUnit;
  options.queuedBytesReservePerPeer = 8 * kUnit;
  Make(options);
  auto fill = [&](NetPeer& peer) {
    std::size_t accepted = 0;
    while (accepted < 100 && peer.Send(message, DeliveryMethod::Unreliable)) accepted++;
    return accepted;
  };
  auto a = Connect(Client(40001));
  auto b = Connect(Client(40002));
  auto c = Connect(Client(40003));
  auto d = Connect(Client(40004));
  EXPECT_EQ(fill(*a), 32u);
  EXPECT_EQ(fill(*b), 16u);  // the total is reached
  EXPECT_EQ(fill(*c), 8u);   // its reserve, still
  // A peer leaving gives its share back.
  a->Disconnect();
  EXPECT_EQ(fill(*b), 16u);
  // A reliable message past the reserve, with the total spent, ends its connection alone.
  const Bytes reliable(kUnit - 2 - kChanneledHeaderSize - 2, 9);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(d->Send(reliable, DeliveryMethod::ReliableOrdered));
  EXPECT_FALSE(d->Send(reliable, DeliveryMethod::ReliableOrdered));
  reasons.clear();
  server->RunUpdate();
  EXPECT_EQ(reasons, std::vector{DisconnectReason::DisconnectPeerCalled});
  EXPECT_FALSE(d->IsConnected());
  EXPECT_TRUE(b->IsConnected() && c->IsConnected());
}

// A sender that feeds a peer as its queue drains (a snapshot in parts) asks how much more the
// peer takes: exactly what one send may add (its cost as the budget counts it) without
// ending the connection, within the peer's limit, its reserve and the endpoint's total.
TEST_F(Hostile, QueueRoomIsExactlyWhatASendMayAdd) {
  constexpr std::size_t kUnit = 1024;
  TransportOptions options;
  options.maxQueuedBytesPerPeer = 32 * kUnit;
  options.maxQueuedBytesTotal = 48 * kUnit;
  options.queuedBytesReservePerPeer = 8 * kUnit;
  Make(options);
  auto a = Connect(Client(40001));
  auto b = Connect(Client(40002));
  auto c = Connect(Client(40003));
  const auto largest = [](std::size_t room) {
    std::size_t lo = 0, hi = room;
    while (lo < hi) {
      const std::size_t mid = (lo + hi + 1) / 2;
      if (NetPeer::QueuedCost(mid, DeliveryMethod::ReliableOrdered) <= room) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  };
  EXPECT_EQ(a->QueueRoom().room, 32 * kUnit);
  EXPECT_EQ(a->QueueRoom().limit, 32 * kUnit);
  const Bytes first(20 * kUnit, 1);
  ASSERT_TRUE(a->Send(first, DeliveryMethod::ReliableOrdered));
  const std::size_t cost = NetPeer::QueuedCost(first.size(), DeliveryMethod::ReliableOrdered);
  EXPECT_EQ(a->QueueRoom().queued, cost);
  EXPECT_EQ(a->QueueRoom().room, 32 * kUnit - cost);
  // b may take what the total has left, or at least its reserve.
  EXPECT_EQ(b->QueueRoom().room, std::max(8 * kUnit, 48 * kUnit - cost));
  const std::size_t fits = largest(b->QueueRoom().room);
  ASSERT_TRUE(b->Send(Bytes(fits, 2), DeliveryMethod::ReliableOrdered));
  // The total is spent: c has its reserve, and a message one byte longer ends it.
  EXPECT_EQ(c->QueueRoom().room, 8 * kUnit);
  EXPECT_FALSE(c->Send(Bytes(largest(8 * kUnit) + 1, 3), DeliveryMethod::ReliableOrdered));
  EXPECT_EQ(c->QueueRoom().room, 0u);
  server->RunUpdate();
  EXPECT_TRUE(a->IsConnected() && b->IsConnected());
  EXPECT_FALSE(c->IsConnected());
}

// A server that forgot an endpoint (restart, timeout) cannot tell from most packets which
// numbering the client speaks. Every 2.x vector of the protocol reference, and the 1.x ones
// that 2.x reads differently, sent by a stranger: each numbering's reading that a server
// answers gets its own PeerNotFound, so a client of either numbering ends with PeerNotFound
// instead of waiting for its timeout (2.x used to get 0e, its ShutdownOk, or nothing).
TEST_F(Hostile, StrangersAreAnsweredSoThatAClientOfEitherNumberingEnds) {
  const std::string t = "f2 ef d8 8d 7e 29 dd 08";
  struct Case {
    std::string sent;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases{
      // 2.x, protocol reference 20.2.
      {"07 " + t + " 00 00 03 00 00 00", {"0d"}},    // ConnectAccept: 1.x reads a Disconnect
      {"08 " + t + " 04", {"0e"}},                   // reject
      {"08 " + t + " 07", {"0e"}},                   // kick
      {"08 " + t, {"0e"}},                           // disconnect without data
      {"0e", {}},                                    // ShutdownOk (1.x PeerNotFound)
      {"0f", {}},                                    // PeerNotFound
      {"0f 01", {"0f 01"}},                          // its "really not known"
      {"10", {}},                                    // InvalidProtocol (1.x NatMessage)
      {"04 02 00", {"0f"}},                          // Ping
      {"05 02 00 " + t, {}},                         // Pong: a 1.x connect request, truncated
      {"00 fc 02 00 01", {"0e", "0f"}},              // Unreliable
      {"01 01 00 01 fc 02 00 01", {"0e", "0f"}},     // Sequenced
      {"03 01 00 03", {"0e", "0f"}},                 // ReliableSequenced ack (1.x: a Ping)
      {transport_test::kHandshakeV2, {"0e", "0f"}},  // ReliableMerged (1.x: an Ack)
      {"02 01 00 02 04 00 fc 02 00 01 04 00 fc 03 00 01", {"0e", "0f"}},
      {"03 00 00 02 01 00 00 00 00 00 00 00 00", {"0e", "0f"}},  // Ack
      {"81 03 00 02 01 00 00 00 03 00 aa bb", {"0e", "0f"}},     // fragment
      {"0d", {"0e"}},  // Merged (1.x ShutdownOk): one byte came, one goes back
      {"0d 03 00 04 02 00", {"0e", "0f"}},
      {"12", {"0f"}},  // Empty, which 1.x lacks
      // 1.x.
      {"03 02 00", {"0e"}},             // Ping, too short for a 2.x Ack
      {"04 02 00 " + t, {"0e", "0f"}},  // Pong (2.x: a Ping)
      {"0c 08 00 01 01 00 02 fc 02 00 01 08 00 01 02 00 02 fc 03 00 01", {"0e"}},
      {"11", {"0e"}},  // Empty (2.x NatMessage)
      {"00", {"0e"}},  // an empty Unreliable of the default numbering
  };
  std::uint16_t port = 42000;
  for (const auto& c : cases) {
    const Endpoint from = Client(port++);
    const Bytes datagram = Hex(c.sent);
    sent.clear();
    Inject(datagram, from);
    std::vector<Bytes> expected;
    for (const auto& a : c.answers) expected.push_back(Hex(a));
    std::vector<Bytes> got;
    for (const auto& [to, bytes] : sent) {
      EXPECT_EQ(to, from);
      got.push_back(bytes);
    }
    EXPECT_EQ(got, expected) << c.sent;
    EXPECT_LE(BytesSentTo(from), datagram.size()) << c.sent;
  }
  // 2.x connect requests are read as such and answered in 2.x.
  autoAccept = false;
  const Bytes request = Hex(transport_test::WithFirstByte(transport_test::kRequestV1, "06"));
  Inject(request, Client(port));
  ASSERT_EQ(requests.size(), 1u);
  sent.clear();
  requests[0]->Reject(Bytes{4});
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].second, Hex("08 " + t + " 04"));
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
      Threaded<NetServer> server(options);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
  EXPECT_NO_THROW(TransportOptions{}.Validate());
}

}  // namespace
}  // namespace platform::transport
