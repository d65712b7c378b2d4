// Peers that flood, never prove their address, crowd the admission or outlive their id. Each
// test says what is sent, what the server used to do and what it must do now.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "HostileFixture.h"
#include "Vectors.h"
#include "platform/logging/CaptureSink.h"
#include "platform/transport/NetServer.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::Hostile;

// A 1.x Merged datagram of 255 Unreliable messages of one byte each (1,021 bytes).
Bytes MergedOneByteMessages() {
  Bytes merged{0x0c};
  for (int i = 0; i < 255; ++i) merged.insert(merged.end(), {0x02, 0x00, 0x00, 0x2a});
  return merged;
}

bool HasSubsequence(const Bytes& datagram, const Bytes& part) {
  return std::search(datagram.begin(), datagram.end(), part.begin(), part.end()) != datagram.end();
}

class HostilePeers : public Hostile {
 protected:
  // What went to `to` holds `part` somewhere (bare or inside a Merged container).
  bool SentContains(const Endpoint& to, const Bytes& part) const {
    return std::any_of(sent.begin(), sent.end(), [&](const auto& s) {
      return s.first == to && HasSubsequence(s.second, part);
    });
  }
  // Connected and proven by its first ping, as a client is once it has anything to say.
  std::shared_ptr<NetPeer> ConnectAndPing(const Endpoint& from) {
    auto peer = Connect(from);
    Inject(Hex("03 01 00"), from);
    sent.clear();
    return peer;
  }
};

// A connected peer sending Merged datagrams of 255 one-byte messages used to have every
// message handed to the owner (a 10 s flood gave the relay 3.44 M messages and as many log
// lines). With limits of 10,000 and 40,000 messages a second (a quarter of the defaults'
// scale, to keep the test short), a burst under the first still passes whole; past it the
// rest of the second is dropped, past the second the peer is disconnected with the
// configured reason, and the log keeps to its cap.
TEST_F(HostilePeers, AMessageFloodIsDroppedPastTheBudgetAndCutOffPastTheHardLimit) {
  platform::logging::ScopedCapture capture;
  TransportOptions options;
  options.maxInboundMessagesPerSecond = 10'000;
  options.disconnectInboundMessagesPerSecond = 40'000;
  options.floodDisconnectData = {7};
  Make(options);
  auto peer = ConnectAndPing(Client());
  const Bytes merged = MergedOneByteMessages();
  for (int i = 0; i < 30; ++i) Inject(merged, Client());
  EXPECT_EQ(messages.size(), 30u * 255) << "a burst under the budget passes whole";
  for (int i = 0; i < 30; ++i) Inject(merged, Client());
  EXPECT_EQ(messages.size(), 10'000u);
  EXPECT_EQ(server->Statistics().messagesDropped, 60u * 255 - 10'000);
  EXPECT_TRUE(peer->IsConnected());

  clock->Advance(1000);
  Inject(merged, Client());
  EXPECT_EQ(messages.size(), 10'255u) << "the next second has its budget anew";
  for (int i = 0; i < 400 && peer->IsConnected(); ++i) Inject(merged, Client());
  EXPECT_FALSE(peer->IsConnected());
  EXPECT_EQ(reasons, std::vector{DisconnectReason::DisconnectPeerCalled});
  EXPECT_EQ(messages.size(), 20'000u);
  EXPECT_EQ(server->Statistics().peersCutOff, 1u);
  EXPECT_TRUE(SentContains(Client(), Hex("07 f2 ef d8 8d 7e 29 dd 08 07")))
      << "the Disconnect carries the reason";
  // Two one-second windows: at most the cap of lines in each.
  EXPECT_LE(capture->Events().size(), 2u * TransportOptions{}.badInputLogsPerSecond);
}

// A connect request with a valid ticket from a forged source (55 bytes) used to bring back
// the accept, the handshake and every message the owner queued at accept, resent for 5 s to
// an address that never answered: 95-1,266 times what came in. Until the peer sends a packet
// of its connection, it is sent at most three times what it sent; the rest waits for the
// proof, and none of it is lost once the proof arrives.
TEST_F(HostilePeers, AnUnprovenPeerIsSentAtMostThreeTimesWhatItSentUntilItAnswers) {
  answer = [](ConnectionRequest& r) {
    auto peer = r.Accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->Send(Bytes(2000, 0x11), DeliveryMethod::ReliableOrdered));
    EXPECT_TRUE(peer->Send(Bytes{0x22, 0x01}, DeliveryMethod::Unreliable));
    EXPECT_TRUE(peer->Send(Bytes{0x33, 0x02}, DeliveryMethod::Sequenced));
  };
  const Bytes request = Hex(transport_test::kRequestV1);
  const Endpoint forged = Client(41000);
  Inject(request, forged);
  // Past the disconnect timeout, with the resends and pings of 15 ms updates.
  for (int i = 0; i < 400; ++i) {
    clock->Advance(15);
    server->RunUpdate();
  }
  EXPECT_EQ(reasons, std::vector{DisconnectReason::Timeout});
  EXPECT_LE(BytesSentTo(forged), 3 * request.size());
  EXPECT_TRUE(SentContains(forged, Hex("06 f2 ef d8 8d 7e 29 dd 08 00"))) << "the accept went";
  EXPECT_GT(server->Statistics().sendsWithheld, 0u);

  const Endpoint honest = Client(41001);
  Inject(request, honest);
  clock->Advance(15);
  server->RunUpdate();
  EXPECT_LE(BytesSentTo(honest), 3 * request.size());
  EXPECT_FALSE(SentContains(honest, Hex("00 22 01"))) << "the unreliable message waits";
  // A client sends nothing before its first ping, a second after the accept: the server
  // asks with a ping of its own at once, and the client's pong is the proof.
  ASSERT_TRUE(SentContains(honest, Hex("03 02 00")));
  Inject(Hex("04 02 00 f2 ef d8 8d 7e 29 dd 08"), honest);
  clock->Advance(40);
  server->RunUpdate();
  EXPECT_TRUE(SentContains(honest, Hex("81 00 00 02 01 00 00 00 02 00"))) << "fragment 0";
  EXPECT_TRUE(SentContains(honest, Hex("81 01 00 02 01 00 01 00 02 00"))) << "fragment 1";
  EXPECT_TRUE(SentContains(honest, Hex("00 22 01")));
  EXPECT_TRUE(SentContains(honest, Hex("01 01 00 01 33 02")));
}

// A 3-byte ping used to get an 11-byte pong every time, however many came. Now a peer gets a
// few pongs a second, and a client's one ping a second is always answered.
TEST_F(HostilePeers, PongsToAPeerAreAFewPerSecond) {
  ConnectAndPing(Client());
  for (std::uint16_t s = 2; s < 102; ++s) {
    Inject({0x03, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8)}, Client());
  }
  const auto pongs = [&] {
    return std::count_if(sent.begin(), sent.end(), [](const auto& s) {
      return s.second.size() == 11 && s.second[0] == 0x04;
    });
  };
  // The connecting ping took one of this second's pongs.
  EXPECT_EQ(pongs(), TransportOptions{}.maxPongsPerSecond - 1);
  EXPECT_GT(server->Statistics().pongsSkipped, 90u);
  clock->Advance(1000);
  Inject(Hex("03 c8 00"), Client());
  EXPECT_EQ(pongs(), TransportOptions{}.maxPongsPerSecond);
}

// Every refused request used to become a peer for about 5 s in the pool of real peers, so a
// flood of forged requests filled the peer cap and real players could not get in. Refusals
// now live in a small table of their own: each still gets its reject (and its repeats while
// kept), the players get in.
TEST_F(HostilePeers, RefusalsLiveApartAndNeverCrowdOutPlayers) {
  TransportOptions options;
  options.maxPeers = 4;
  options.maxRefusals = 16;
  Make(options);
  answer = [](ConnectionRequest& r) {
    if (r.RemoteEndPoint().port >= 50000) {
      r.Reject(Bytes{4});
    } else {
      r.Accept();
    }
  };
  const Bytes request = Hex(transport_test::kRequestV1);
  const Bytes reject = Hex("07 f2 ef d8 8d 7e 29 dd 08 04");
  for (std::uint16_t port = 50000; port < 50100; ++port) {
    Inject(request, Client(port));
    ASSERT_TRUE(SentContains(Client(port), reject)) << port;
  }
  auto stats = server->Statistics();
  EXPECT_EQ(stats.refusals, 16u);
  EXPECT_EQ(stats.peers, 0u);
  for (std::uint16_t port = 40001; port <= 40004; ++port) {
    auto peer = Connect(Client(port));
    ASSERT_TRUE(peer) << port;
    EXPECT_TRUE(peer->IsConnected()) << port;
  }
  EXPECT_EQ(server->Statistics().peers, 4u);
  EXPECT_EQ(server->Statistics().requestsDropped, 0u);

  // A kept refusal answers its client's repeat with the same reject and raises nothing.
  const auto raised = requests.size();
  sent.clear();
  Inject(request, Client(50000));
  EXPECT_EQ(requests.size(), raised);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, reject);
  // Refusals end after their time like the clients' library's reject peers.
  for (int i = 0; i < 12; ++i) {
    clock->Advance(1000);
    server->RunUpdate();
  }
  EXPECT_EQ(server->Statistics().refusals, 0u);
}

// Requests that were pending while the server was below its peer cap used to be accepted
// past it (4,300 clients connected to a server capped at 4,096). The cap holds at accept.
TEST_F(HostilePeers, ThePeerCapHoldsAtAccept) {
  TransportOptions options;
  options.maxPeers = 2;
  Make(options);
  autoAccept = false;
  for (std::uint16_t port = 1; port <= 4; ++port) {
    Inject(Hex(transport_test::kRequestV1), Client(port));
  }
  ASSERT_EQ(requests.size(), 4u);
  std::size_t accepted = 0;
  for (auto& request : requests) accepted += request->Accept() ? 1 : 0;
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(server->ConnectedPeers().size(), 2u);
  EXPECT_EQ(server->Statistics().requestsDropped, 2u);
}

// A connection replaced by a newer request used to give its id to the newcomer inside the
// same call, while datagrams built for the old connection in that pass still named the id
// (a failed send is matched back to its peer by id, so the newcomer could be dropped for the
// old one's unreachable address). The id is free again once the pass has sent its
// datagrams: the next connection gets it.
TEST_F(HostilePeers, AReplacedPeersIdIsNotHandedOutWithinThePassThatFreedIt) {
  auto first = Connect(Client());
  ASSERT_EQ(first->Id(), 0);
  Bytes newer = Hex(transport_test::kRequestV1);
  newer[5] = 0xf3;  // a newer connection time: the endpoint reconnects
  Inject(newer, Client());
  EXPECT_EQ(reasons, std::vector{DisconnectReason::Reconnect});
  auto second = server->FirstPeer();
  ASSERT_TRUE(second && second != first);
  EXPECT_NE(second->Id(), first->Id());
  EXPECT_EQ(server->GetPeerById(first->Id()), nullptr);
  auto third = Connect(Client(40001));
  EXPECT_EQ(third->Id(), 0) << "the freed id is reused once the pass ended";
}

}  // namespace
}  // namespace platform::transport
