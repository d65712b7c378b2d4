// A new peer that has not proven its address yet is sent at most three times what it sent. In a
// connect storm such a peer's handshake (large) waits for the proof while the notices of the
// players connecting after it (small, one or two per pass) keep coming; they used to spend the
// budget until not even the ping that asks for the proof fitted, so a client whose first pong
// was lost was never asked again, never got its handshake and timed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "HostileFixture.h"
#include "Vectors.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::Hostile;

class UnprovenBudget : public Hostile {
 protected:
  std::size_t PingsTo(const Endpoint& to) const {
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& s) {
      return s.first == to && s.second.size() == 3 && s.second[0] == 0x03;
    }));
  }
  static std::optional<PacketProperty> Kind(const Bytes& d) {
    return d.empty() ? std::nullopt : DecodeProperty(Dialect::V1, d[0]);
  }
  // Bytes sent to `to` from its allowance: all but the pongs to its own pings.
  std::size_t Spent(const Endpoint& to) const {
    std::size_t total = 0;
    for (const auto& [e, d] : sent) {
      if (e == to && Kind(d) != PacketProperty::Pong) total += d.size();
    }
    return total;
  }
  // The data of each 1.x Disconnect sent to `to`.
  std::vector<Bytes> DisconnectsTo(const Endpoint& to) const {
    std::vector<Bytes> data;
    for (const auto& [e, d] : sent) {
      if (e != to || Kind(d) != PacketProperty::Disconnect) continue;
      if (const auto parsed = ParseDisconnect(d)) {
        data.emplace_back(parsed->data.begin(), parsed->data.end());
      }
    }
    return data;
  }
};

TEST_F(UnprovenBudget, SmallMessagesAfterAWithheldOneLeaveRoomForTheProofPings) {
  std::shared_ptr<NetPeer> peer;
  answer = [&](ConnectionRequest& r) {
    peer = r.Accept();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->Send(Bytes(2000, 0x11), DeliveryMethod::ReliableOrdered));
  };
  const Bytes request = Hex(transport_test::kRequestV1);
  const Endpoint client = Client();
  Inject(request, client);
  ASSERT_TRUE(peer);
  // Small messages, each flushed on its own (the notices of players connecting one by one),
  // then over three seconds of 15 ms updates and no answer from the client: its pong to the
  // first ping was lost.
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(peer->Send(Bytes{0xfc, 0x01, 0x00, 0x01}, DeliveryMethod::ReliableOrdered));
    server->Flush();
  }
  for (int i = 0; i < 210; ++i) {
    clock->Advance(15);
    server->RunUpdate();
  }
  EXPECT_LE(BytesSentTo(client), 3 * request.size());
  EXPECT_EQ(PingsTo(client), 7u) << "four early pings in the first half second, then a second "
                                    "apart";

  // The pong to the last ping proves the client: what waited goes at once.
  const auto ping = PingSentTo(client);
  ASSERT_TRUE(ping);
  Inject(PongTo(*ping), client);
  sent.clear();
  for (int i = 0; i < 200; ++i) {
    clock->Advance(15);
    server->RunUpdate();
  }
  const Bytes first = Hex("81 00 00 02");
  const bool fragment = std::any_of(sent.begin(), sent.end(), [&](const auto& s) {
    return std::search(s.second.begin(), s.second.end(), first.begin(), first.end()) !=
           s.second.end();
  });
  EXPECT_TRUE(fragment) << "the withheld message's first fragment";
  EXPECT_TRUE(peer->IsConnected());
}

// A forged source that never answers: whatever waits for it, it is sent its accept and the
// pings that ask for the proof, no more than kProofPingWindow of them (the bytes the allowance
// keeps for them), and nothing past three times its request until it times out.
TEST_F(UnprovenBudget, ASilentSourceIsSentItsAllowanceAtMostUntilItTimesOut) {
  struct Case {
    const char* name;
    std::size_t bigSize;
    int smallMessages;
    int pingIntervalMs;
  };
  const Bytes request = Hex(transport_test::kRequestV1);
  std::uint16_t port = 45000;
  for (const Case& c :
       {Case{"a big message waits", 490'000, 0, 1000},
        Case{"small messages spend the allowance", 0, 30, 1000}, Case{"nothing waits", 0, 0, 1000},
        // More periodic pings than the reserve holds would come before the timeout.
        Case{"a big message waits, pings half a second apart", 490'000, 0, 500}}) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.pingIntervalMs = c.pingIntervalMs;
    Make(options);
    std::shared_ptr<NetPeer> peer;
    answer = [&](ConnectionRequest& r) {
      peer = r.Accept();
      ASSERT_TRUE(peer);
      if (c.bigSize > 0) {
        EXPECT_TRUE(peer->Send(Bytes(c.bigSize, 0x11), DeliveryMethod::ReliableOrdered));
      }
    };
    const Endpoint forged = Client(port++);
    reasons.clear();
    Inject(request, forged);
    ASSERT_TRUE(peer);
    for (int i = 0; i < c.smallMessages; ++i) {
      EXPECT_TRUE(peer->Send(Bytes{0xfc, 0x01, 0x00, 0x01}, DeliveryMethod::ReliableOrdered));
      server->Flush();
    }
    for (int i = 0; i < 600 && peer->IsConnected(); ++i) {
      clock->Advance(15);
      server->RunUpdate();
    }
    EXPECT_FALSE(peer->IsConnected());
    EXPECT_EQ(reasons, std::vector{DisconnectReason::Timeout});
    EXPECT_LE(PingsTo(forged), std::size_t{kProofPingWindow});
    EXPECT_LE(BytesSentTo(forged), 3 * request.size());
    if (c.bigSize > 0 || c.smallMessages > 0) {
      EXPECT_EQ(PingsTo(forged), std::size_t{kProofPingWindow}) << "every ask the reserve pays for";
    }
  }
}

// A connection ended before its address was proven still tells its client, with its reason,
// however the allowance was spent before: the Disconnect may use what everything else leaves of
// it, a reason too long for what is left goes without its data, and the Disconnect with its
// repeats stays within the allowance. (The server's pongs to the client's own pings are not
// drawn from it: a few a second answer what the client sent.)
TEST_F(UnprovenBudget, APeerEndedBeforeItsProofIsToldWithinItsAllowance) {
  struct Case {
    const char* name;
    int smallMessages;
    // The client's own pings arrive (its pongs do not): it is heard from, so the server's
    // asks for the proof go on past the eight an endpoint that sends nothing gets.
    bool clientPings;
    int msBeforeEnd;
    std::size_t reasonSize;
    bool arrivesBare;
  };
  const Bytes request = Hex(transport_test::kRequestV1);
  const std::size_t allowance = 3 * request.size();
  std::uint16_t port = 46000;
  for (const Case& c : {
           Case{"ended at once, a long reason", 0, false, 0, 100, false},
           Case{"small messages and every ping an endpoint that sends nothing gets", 30, false,
                4500, 1, false},
           Case{"the pings of a client heard from for 45 seconds", 0, true, 45'000, 1, false},
           Case{"small messages, then the pings of a client heard from", 30, true, 10'000, 1,
                false},
           Case{"a reason longer than what is left", 30, true, 10'000, 32, true},
       }) {
    SCOPED_TRACE(c.name);
    Make();
    std::shared_ptr<NetPeer> peer;
    answer = [&](ConnectionRequest& r) { peer = r.Accept(); };
    const Endpoint client = Client(port++);
    sent.clear();
    reasons.clear();
    Inject(request, client);
    ASSERT_TRUE(peer);
    for (int i = 0; i < c.smallMessages; ++i) {
      EXPECT_TRUE(peer->Send(Bytes{0xfc, 0x01, 0x00, 0x01}, DeliveryMethod::ReliableOrdered));
      server->Flush();
    }
    std::uint16_t clientPing = 0;
    for (int ms = 0; ms < c.msBeforeEnd; ms += 15) {
      if (c.clientPings && ms % 600 == 0) {
        ++clientPing;
        Inject(Bytes{0x03, static_cast<std::uint8_t>(clientPing & 0xff),
                     static_cast<std::uint8_t>(clientPing >> 8)},
               client);
      }
      clock->Advance(15);
      server->RunUpdate();
    }
    ASSERT_TRUE(peer->IsConnected());
    const std::size_t before = Spent(client);
    const std::size_t whole = kDisconnectHeaderSize + c.reasonSize;
    if (c.arrivesBare) {
      EXPECT_LT(allowance - before, whole);
    } else if (c.msBeforeEnd > 0) {
      EXPECT_LT(allowance - before, whole + kProofPingReserve)
          << "too much left for the case: no more than the Disconnect and the pings' reserve";
    }

    const Bytes reason(c.reasonSize, 0x07);
    peer->Disconnect(reason);
    // Its repeats, until the shutdown gives up.
    for (int ms = 0; ms < 6000; ms += 15) {
      clock->Advance(15);
      server->RunUpdate();
    }
    EXPECT_EQ(reasons, std::vector{DisconnectReason::DisconnectPeerCalled});
    const auto disconnects = DisconnectsTo(client);
    EXPECT_LE(Spent(client), allowance);
    if (disconnects.empty()) {
      ADD_FAILURE() << "no Disconnect left, with " << allowance - before
                    << " bytes of the allowance left";
      continue;
    }
    EXPECT_EQ(disconnects.front(), c.arrivesBare ? Bytes{} : reason);
  }
}

// The smallest allowance there is (a request without data, sent once, unprovenSendFactor 1)
// still holds the accept, a ping that asks for the proof, and the Disconnect that ends the
// connection.
TEST_F(UnprovenBudget, TheSmallestAllowanceAsksForTheProofAndTellsOfTheEnd) {
  TransportOptions options;
  options.unprovenSendFactor = 1;
  Make(options);
  Bytes request(ConnectRequestSize(Endpoint::Loopback4(9050), 0));
  WriteConnectRequest(Dialect::V1, request, 0, 638712345678901234, 7, Endpoint::Loopback4(9050),
                      {});
  const Endpoint client = Client();
  Inject(request, client);
  const auto peer = server->FirstPeer();
  ASSERT_TRUE(peer);
  clock->Advance(1000);
  server->RunUpdate();
  EXPECT_TRUE(PingSentTo(client)) << "the ping that asks for the proof";
  peer->Disconnect(Bytes{0x07});
  EXPECT_EQ(DisconnectsTo(client), std::vector<Bytes>{Bytes{0x07}});
  EXPECT_LE(Spent(client), request.size());
}

}  // namespace
}  // namespace platform::transport
