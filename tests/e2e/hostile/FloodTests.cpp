// Floods from hostile and forged sources beside honest players. The DISABLED_ tests name
// faults that the transport's admission and inbound budgets still have; each says what it
// sends, what happens today and what must happen.

#include <string>
#include <vector>

#include "HostileSupport.h"
#include "multiplayer/Ids.h"
#include "multiplayer/RelayMessageCode.h"
#include "support/RelayTestClient.h"

namespace hostile_e2e {
namespace {

using relay::testing::RelayTestClient;

class Flood : public HostileServer {
 protected:
  // A raw 1.x peer connected with a fresh ticket; the accept has been read.
  std::unique_ptr<RawPeer> ConnectRaw(int host, int subject) {
    const auto ticket = Ticket(subject);
    if (!ticket) return nullptr;
    auto peer = std::make_unique<RawPeer>(host);
    peer->SendTo(port_, ConnectRequest(0x05, 5000 + subject, ConnectData(*ticket), port_));
    if (!peer->ReceiveWhere([](const Bytes& d) { return d.size() == 15 && d[0] == 6; }, 20s)) {
      return nullptr;
    }
    return peer;
  }
  // The 1.x Disconnect of a raw peer connected with `connectTime`; answered 0d.
  static Bytes Disconnect(std::int64_t connectTime) {
    Bytes d{0x07};
    for (int i = 0; i < 8; ++i) d.push_back(static_cast<std::uint8_t>(connectTime >> (8 * i)));
    return d;
  }
  // Waits until the console holds `count` occurrences of `text`. The console has no event
  // per line, so its state is re-read every few ms until the deadline.
  bool WaitForCount(const std::string& text, std::size_t count, std::chrono::seconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (CountOccurrences(server_->Output(), text) < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      server_->WaitForOutput("\x01never", 20ms);
    }
    return true;
  }
  // An honest client, connected and handshaken, or null.
  std::unique_ptr<RelayTestClient> ConnectHonest(int subject) {
    const auto ticket = Ticket(subject);
    if (!ticket) return nullptr;
    auto client = std::make_unique<RelayTestClient>();
    if (!client->Connect(port_, relay::testing::OptionsFor(*ticket))) return nullptr;
    if (!client->WaitForHandshake(30s)) return nullptr;
    return client;
  }
};

// A connect request with a valid ticket from a source that never answers used to bring back
// the accept, the handshake and the area messages, resent for 5 s: 55 bytes in, 5,252 out.
// Until the peer proves its address, it may get three times what it sent.
TEST_F(Flood, DISABLED_AForgedSourceGetsAtMostThreeTimesWhatItSent) {
  ASSERT_TRUE(Start()) << Tail();
  std::vector<std::unique_ptr<RawPeer>> forged;
  std::size_t sent = 0;
  for (int i = 0; i < 5; ++i) {
    const auto ticket = Ticket(20 + i);
    ASSERT_TRUE(ticket) << Tail();
    auto peer = std::make_unique<RawPeer>(2 + i);
    const Bytes request = ConnectRequest(0x05, 77, ConnectData(*ticket), port_);
    peer->SendTo(port_, request);
    sent += request.size();
    forged.push_back(std::move(peer));
  }
  // Every forged peer ends by timeout; what it got until then is all it gets.
  ASSERT_TRUE(WaitForCount("disconnected: Timeout", 5, 60s)) << Tail();
  std::size_t back = 0;
  for (auto& peer : forged) {
    peer->Drain();
    back += peer->BytesReceived();
  }
  EXPECT_LE(back, 3 * sent);
}

// A 3-byte ping used to get an 11-byte pong, every one of them. Pongs to a peer are now a
// few per second: a burst of 500 pings gets a handful.
TEST_F(Flood, DISABLED_PongsAreRateLimited) {
  ASSERT_TRUE(Start()) << Tail();
  auto peer = ConnectRaw(2, 30);
  ASSERT_TRUE(peer) << Tail();
  for (std::uint16_t s = 1; s <= 500; ++s) {
    peer->SendTo(port_, {0x03, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8)});
  }
  // The leave is answered after every ping before it was handled.
  peer->SendTo(port_, Disconnect(5030));
  std::size_t pongs = 0;
  for (;;) {
    const auto d = peer->Receive(20s);
    ASSERT_TRUE(d) << Tail();
    if (*d == Bytes{0x0d}) break;
    if (d->size() == 11 && ((*d)[0] & 0x1f) == 4) pongs++;
  }
  EXPECT_LE(pongs, 10u);
}

// 5,000 connect requests with unknown tickets from 500 forged sources, beside six players
// connecting. Each refusal used to become a full peer for 5 s in the players' pool, with a
// log line each. Refusals now live in a small table of their own, logged at a capped rate.
TEST_F(Flood, DISABLED_ForgedConnectsNeitherCrowdOutPlayersNorFloodTheLog) {
  ASSERT_TRUE(Start()) << Tail();
  std::vector<std::unique_ptr<RawPeer>> forged;
  for (int i = 0; i < 500; ++i) forged.push_back(std::make_unique<RawPeer>(2 + i % 5));
  const Bytes unknownTicket = Hex("10 00 33 22 11 00 55 44 77 66 88 99 aa bb cc dd ee ff 00 00 00");
  std::vector<std::unique_ptr<RelayTestClient>> players;
  for (int round = 0; round < 10; ++round) {
    for (auto& peer : forged) {
      peer->SendTo(port_, ConnectRequest(0x05, 100 + round, unknownTicket, port_));
    }
    if (round < 6) {
      auto player = ConnectHonest(40 + round);
      EXPECT_TRUE(player) << "player " << round << "\n" << Tail();
      if (player) players.push_back(std::move(player));
    }
  }
  for (auto& p : players) EXPECT_TRUE(p->IsConnected());
  EXPECT_LE(CountOccurrences(server_->Output(), "rejected: invalid or expired ticket"), 200u);
}

// A connected peer flooding Merged datagrams of 255 one-byte messages (75 MB in 10 s) used
// to give millions of Error lines, hundreds of MB of memory and no one else could connect.
// Past its inbound budget its messages are dropped, past a harder limit it is disconnected
// with a reason, and the log stays capped.
TEST_F(Flood, DISABLED_APeerFloodingMessagesIsCutOffWhileOthersConnect) {
  ASSERT_TRUE(Start()) << Tail();
  auto hostile = ConnectRaw(2, 50);
  ASSERT_TRUE(hostile) << Tail();
  const std::size_t baselineKib = StatusKib(server_->Pid(), "VmRSS");
  Bytes merged{0x0c};
  for (int i = 0; i < 255; ++i) merged.insert(merged.end(), {0x01, 0x00, 0x00});
  for (int i = 0; i < 4000; ++i) hostile->SendTo(port_, merged);
  auto player = ConnectHonest(51);
  ASSERT_TRUE(player) << Tail();
  // The hostile peer was told why it was cut off: a Disconnect carrying a reason.
  const auto kicked =
      hostile->ReceiveWhere([](const Bytes& d) { return d.size() > 9 && d[0] == 0x07; }, 30s);
  EXPECT_TRUE(kicked) << Tail();
  EXPECT_LT(server_->Output().size(), 1u << 20);
  EXPECT_LT(StatusKib(server_->Pid(), "VmHWM") - baselineKib, 64u * 1024);
}

// A peer that times out used to free its id at once; the next player got it, the relay
// applied the old peer's disconnect to the newcomer (whose joins then went unanswered) and
// refused the old user on every reconnect. Players connecting around the timeout must each
// get their join answered, and the old user must get back in.
TEST_F(Flood, DISABLED_APeerIdIsNotReusedWhileItsOldPeerIsPending) {
  ASSERT_TRUE(Start()) << Tail();
  auto silent = ConnectRaw(2, 60);
  ASSERT_TRUE(silent) << Tail();
  std::vector<std::unique_ptr<RelayTestClient>> newcomers;
  int subject = 61;
  int afterTimeout = -1;
  while (afterTimeout < 3 && subject < 61 + 200) {
    auto player = ConnectHonest(subject++);
    ASSERT_TRUE(player) << Tail();
    ASSERT_TRUE(player->SendJoinArea(multiplayer::AreaId(3)));
    EXPECT_TRUE(player->WaitForMessage(multiplayer::RelayMessageCode::AreaEvent, 20s))
        << "newcomer " << subject - 1 << "\n"
        << Tail();
    newcomers.push_back(std::move(player));
    if (afterTimeout >= 0) {
      afterTimeout++;
    } else if (server_->Output().find("disconnected: Timeout") != std::string::npos) {
      afterTimeout = 0;
    }
  }
  ASSERT_GE(afterTimeout, 3) << Tail();
  auto back = ConnectHonest(60);
  EXPECT_TRUE(back) << Tail();
}

}  // namespace
}  // namespace hostile_e2e
