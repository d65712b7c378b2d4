// Peers that flood, never prove their address, crowd the admission or outlive their id. Each
// test says what is sent, what the server used to do and what it must do now.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostileFixture.h"
#include "Vectors.h"
#include "platform/logging/CaptureSink.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/wire/Limits.h"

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
  // Connected, with its first ping sent, as a client is once it has anything to say.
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

// The totals of inbound refusals were written only at a refusal, at most every 10 s, so the
// line written at a flood's first refusal was the last: once the flood stopped, what it cost
// never reached the log. The totals are written at the end of the interval anyway.
TEST_F(HostilePeers, TheInboundTotalsOfAFloodAreWrittenOnceItStops) {
  platform::logging::ScopedCapture capture;
  TransportOptions options;
  options.maxInboundMessagesPerSecond = 10'000;
  Make(options);
  ConnectAndPing(Client());
  const Bytes merged = MergedOneByteMessages();
  for (int i = 0; i < 60; ++i) Inject(merged, Client());
  const auto dropped = server->Statistics().messagesDropped;
  ASSERT_EQ(dropped, 60u * 255 - 10'000);
  const std::string totals =
      "Inbound budget since start: {Dropped} messages dropped ({DroppedForShare} for the "
      "endpoint's share), {Deferred} reliable packets deferred ({DeferredForShare} for the "
      "endpoint's share, {FragmentsDeferred} for reassembly)";
  ASSERT_EQ(capture->WithTemplate(totals).size(), 1u) << "at the first refusal";

  // Silence: the next lines come from the updates alone, and say all of it once.
  for (int i = 0; i < 12; ++i) {
    clock->Advance(1000);
    server->RunUpdate();
  }
  const auto lines = capture->WithTemplate(totals);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].Render(false).find(": " + std::to_string(dropped) + " messages dropped"),
            std::string::npos)
      << lines[1].Render(false);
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
  const auto ping = PingSentTo(honest);
  ASSERT_TRUE(ping);
  Inject(PongTo(*ping), honest);
  clock->Advance(40);
  server->RunUpdate();
  EXPECT_TRUE(SentContains(honest, Hex("81 00 00 02 01 00 00 00 02 00"))) << "fragment 0";
  EXPECT_TRUE(SentContains(honest, Hex("81 01 00 02 01 00 01 00 02 00"))) << "fragment 1";
  EXPECT_TRUE(SentContains(honest, Hex("00 22 01")));
  EXPECT_TRUE(SentContains(honest, Hex("01 01 00 01 33 02")));
}

// A handshake held back by the allowance waited for its resend timer after the proof arrived
// (34 ms instead of 10 on a relay of more than 58 players). What was withheld leaves with the
// pass that brought the proof.
TEST_F(HostilePeers, WhatWasWithheldLeavesAsSoonAsTheProofArrives) {
  answer = [](ConnectionRequest& r) {
    auto peer = r.Accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->Send(Bytes(2000, 0x11), DeliveryMethod::ReliableOrdered));
  };
  Inject(Hex(transport_test::kRequestV1), Client());
  server->Flush();
  EXPECT_FALSE(SentContains(Client(), Hex("81 00 00 02 01 00 00 00 02 00"))) << "withheld";
  const auto ping = PingSentTo(Client());
  ASSERT_TRUE(ping) << "the proof is asked for at once";
  Inject(PongTo(*ping), Client());
  server->Flush();
  EXPECT_TRUE(SentContains(Client(), Hex("81 00 00 02 01 00 00 00 02 00"))) << "fragment 0";
  EXPECT_TRUE(SentContains(Client(), Hex("81 01 00 02 01 00 01 00 02 00"))) << "fragment 1";
}

// Data that spent an unproven peer's allowance to its last bytes used to leave no room for
// the ping that asks for the proof, so the peer was never proven and the rest waited for good
// (a relay of 56 players and more: newcomers got their handshake and never their area). The
// last bytes of the allowance are kept for those pings.
TEST_F(HostilePeers, AnAllowanceSpentOnDataStillLeavesRoomToAskForTheProof) {
  const Bytes request = Hex(transport_test::kRequestV1);
  // Leaves 2 bytes of the allowance after the accept: less than a ping.
  const std::size_t fill = 3 * request.size() - kConnectAcceptSize - kChanneledHeaderSize - 2;
  answer = [&](ConnectionRequest& r) {
    auto peer = r.Accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->Send(Bytes(fill, 0x44), DeliveryMethod::ReliableOrdered));
    EXPECT_TRUE(peer->Send(Bytes{0x55}, DeliveryMethod::ReliableOrdered));
  };
  Inject(request, Client());
  server->Flush();
  const auto ping = PingSentTo(Client());
  ASSERT_TRUE(ping) << "the proof is asked for";
  EXPECT_LE(BytesSentTo(Client()), 3 * request.size());
  Inject(PongTo(*ping), Client());
  server->Flush();
  EXPECT_TRUE(SentContains(Client(), Hex("01 00 00 02 44 44 44")));
  EXPECT_TRUE(SentContains(Client(), Hex("01 01 00 02 55")));
}

// Any packet of the connection used to count as the proof of the address, so a forged 3-byte
// ping after a forged request with a valid ticket brought back everything queued for the
// peer (20 such requests, 1,160 bytes, brought back 1.34 MB). Only the pong to one of our
// pings counts, and its sequence cannot be guessed: whatever else the forger sends blind, the
// address is sent at most three times what came from it, and a forger that keeps guessing
// ends the connection.
TEST_F(HostilePeers, NothingAForgerCanSendBlindCountsAsTheProof) {
  struct Case {
    const char* name;
    std::vector<Bytes> forged;
  };
  const Bytes guessedPong = Hex("04 02 00 f2 ef d8 8d 7e 29 dd 08");
  const std::vector<Case> cases{
      {"a ping with connection number 0", {Hex("03 01 00")}},
      {"an ack of our first reliable sequence", {Hex("02 00 00 02 01 00 00 00 00 00 00 00 00")}},
      {"data of the connection", {Hex("01 01 00 01 aa"), Hex("00 aa")}},
      {"a pong to the protocol's first ping sequence", {guessedPong}},
      {"a merged ping and ack",
       {Hex("0c 03 00 03 01 00 0d 00 02 00 00 02 01 00 00 00 00 00 00 "
            "00 00")}},
  };
  const Bytes request = Hex(transport_test::kRequestV1);
  std::uint16_t port = 42000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer = [](ConnectionRequest& r) {
      auto peer = r.Accept();
      ASSERT_TRUE(peer);
      EXPECT_TRUE(peer->Send(Bytes(2000, 0x11), DeliveryMethod::ReliableOrdered));
      EXPECT_TRUE(peer->Send(Bytes{0x22, 0x01}, DeliveryMethod::Unreliable));
    };
    const Endpoint forged = Client(port++);
    Inject(request, forged);
    server->Flush();
    std::vector<Bytes> packets = c.forged;
    // The few guesses in 16,383 that would be right (a pong to one of the pings sent so far)
    // are not the case under test.
    const auto ping = PingSentTo(forged);
    ASSERT_TRUE(ping);
    for (auto& packet : packets) {
      if (packet.size() == 11 && packet[2] == (*ping)[2] &&
          std::abs(packet[1] - (*ping)[1]) < kProofPingWindow) {
        packet[2] ^= 1;
      }
    }
    for (const auto& packet : packets) Inject(packet, forged);
    for (int i = 0; i < 400; ++i) {
      clock->Advance(15);
      server->RunUpdate();
      for (const auto& packet : packets) Inject(packet, forged);
    }
    EXPECT_LE(BytesSentTo(forged), 3 * request.size());
    EXPECT_FALSE(SentContains(forged, Hex("00 22 01"))) << "the unreliable message waited";
  }

  // Guessing pongs: a few guesses end the connection, before the odds favour the forger.
  reasons.clear();
  const Endpoint guesser = Client(port++);
  Inject(request, guesser);
  server->Flush();
  auto peer = server->FirstPeer();
  ASSERT_TRUE(peer && peer->IsConnected());
  const auto ping = PingSentTo(guesser);
  ASSERT_TRUE(ping);
  Bytes guess = guessedPong;
  for (std::uint16_t s = 1; s <= 16 && peer->IsConnected(); ++s) {
    guess[1] = static_cast<std::uint8_t>(s);
    guess[2] = static_cast<std::uint8_t>((*ping)[2] ^ 1);
    Inject(guess, guesser);
  }
  EXPECT_FALSE(peer->IsConnected());
  EXPECT_EQ(reasons, std::vector{DisconnectReason::DisconnectPeerCalled});
  EXPECT_LE(BytesSentTo(guesser), 3 * request.size());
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

// At the peer cap, a peer whose connection had ended (its client left, or the server kicked it)
// kept its place in the table for 5 s of silence: a request the owner had room for got no
// event and no answer, and an accept the owner made returned no peer. Only live connections
// count against the cap now: the one that ended gives its place up, and past the cap a request
// still reaches the owner, which can refuse it with its reason.
TEST_F(HostilePeers, AnEndedConnectionGivesItsPlaceUpAtThePeerCap) {
  struct Case {
    const char* name;
    std::function<void(NetPeer&)> end;
  };
  const Bytes leave = Hex("07 f2 ef d8 8d 7e 29 dd 08");
  const std::vector<Case> cases{
      {"the client left", [&](NetPeer&) { Inject(leave, Client(1)); }},
      {"the server kicked it", [](NetPeer& peer) { peer.Disconnect(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.maxPeers = 2;
    Make(options);
    requests.clear();
    answer = [](ConnectionRequest& r) {
      if (!r.Accept()) r.Reject(Bytes{6});
    };
    auto first = Connect(Client(1));
    auto second = Connect(Client(2));
    ASSERT_TRUE(first && second && first != second);
    c.end(*first);
    ASSERT_FALSE(first->IsConnected());

    Inject(Hex(transport_test::kRequestV1), Client(3));
    ASSERT_EQ(requests.size(), 3u) << "the owner hears of the request";
    EXPECT_TRUE(SentContains(Client(3), Hex("06 f2 ef d8 8d 7e 29 dd 08 00"))) << "it is accepted";
    EXPECT_EQ(server->ConnectedPeers().size(), 2u);

    Inject(Hex(transport_test::kRequestV1), Client(4));
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(SentContains(Client(4), Hex("07 f2 ef d8 8d 7e 29 dd 08 06")))
        << "past the cap the owner refuses it with its reason";
    EXPECT_EQ(server->ConnectedPeers().size(), 2u);
    EXPECT_LE(server->Statistics().peers, 2u);
  }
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
