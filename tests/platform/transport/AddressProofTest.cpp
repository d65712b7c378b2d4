// The proof of a new peer's address: its pong to one of the pings sent to it since its accept.
// Only the pong to the latest ping used to count, so a client whose round trip is longer than
// the ping interval answered every ping after the next had gone out, each pong counted as a
// forger's guess, and after eight of them it was disconnected (at 1.1 s round trip, after
// about 7 s). Now any pong to the latest pings sent while unproven proves the address; a pong
// to any other sequence is still a guess.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "HostileFixture.h"
#include "LoopbackUdp.h"
#include "Vectors.h"
#include "platform/transport/NetClient.h"
#include "platform/transport/NetServer.h"
#include "platform/transport/wire/Limits.h"
#include "platform/transport/wire/PacketProperty.h"
#include "platform/transport/wire/Packets.h"
#include "platform/transport/wire/Sequence.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::Hostile;

// A UDP link on 127.0.0.1 between one client and a server that holds every datagram, both
// ways, for a fixed time of the transport's clock. The test pumps it between the endpoints'
// service passes on its own thread, so the clock, not the thread schedule, says when a
// datagram arrives, and thirty seconds of a slow link take a fraction of one.
class DelayingLink {
 public:
  // Says whether a datagram is lost: its bytes, and whether it goes to the client.
  using Drop = std::function<bool(std::span<const std::uint8_t>, bool toClient)>;

  // `lossShare` of the datagrams, both ways, are dropped (seeded: every run drops the same),
  // and those `drop` picks.
  DelayingLink(std::uint16_t serverPort, std::int64_t delayMs, double lossShare = 0, Drop drop = {})
      : serverPort_(serverPort),
        route_(serverPort),
        delayMs_(delayMs),
        loss_(lossShare),
        drop_(std::move(drop)) {
    fd_ = transport_test::BindLoopbackUdp(port_, SOCK_NONBLOCK);
  }
  ~DelayingLink() { ::close(fd_); }
  DelayingLink(const DelayingLink&) = delete;
  DelayingLink& operator=(const DelayingLink&) = delete;

  std::uint16_t Port() const { return port_; }

  // Takes what arrived (due `delayMs` from now) and forwards what is due.
  void Pump(std::int64_t nowMs) {
    Bytes buffer(2048);
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) break;
      const auto to = route_.To(from);
      if (!to) continue;
      if (loss_(random_)) continue;
      const bool toClient = ntohs(from.sin_port) == serverPort_;
      if (drop_ && drop_(std::span<const std::uint8_t>(buffer.data(), n), toClient)) continue;
      held_.push_back({nowMs + delayMs_, Bytes(buffer.begin(), buffer.begin() + n), *to});
    }
    while (!held_.empty() && held_.front().dueMs <= nowMs) {
      const auto& d = held_.front();
      ::sendto(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to),
               sizeof(d.to));
      held_.pop_front();
    }
  }

 private:
  struct Held {
    std::int64_t dueMs;
    Bytes bytes;
    sockaddr_in to;
  };

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t serverPort_;
  transport_test::OneClientRoute route_;
  std::int64_t delayMs_;
  std::deque<Held> held_;
  std::mt19937 random_{41};
  std::bernoulli_distribution loss_;
  Drop drop_;
};

struct SlowLinkCase {
  std::int64_t oneWayDelayMs;
  Dialect dialect;
};

void PrintTo(const SlowLinkCase& c, std::ostream* out) {
  *out << c.oneWayDelayMs << " ms each way, " << DialectName(c.dialect);
}

std::string SlowLinkCaseName(const ::testing::TestParamInfo<SlowLinkCase>& info) {
  return std::to_string(info.param.oneWayDelayMs) + "msEachWay" +
         (info.param.dialect == Dialect::V1 ? "V1" : "V2");
}

class AddressProofOverASlowLink : public ::testing::TestWithParam<SlowLinkCase> {};

// The server queues for the client at its accept what it queues for a player (a handshake
// larger than the unproven allowance, then an unreliable message, which only a proven peer is
// sent) and echoes whatever the client sends. The client sends a reliable message every
// second for thirty seconds after it was proven.
TEST_P(AddressProofOverASlowLink, AClientFarAwayIsProvenAndStaysConnected) {
  const auto [delayMs, dialect] = GetParam();
  auto clock = std::make_shared<ManualClock>();
  TransportOptions serverOptions;
  serverOptions.clock = clock;
  NetServer server(serverOptions);
  std::shared_ptr<NetPeer> serverPeer;
  std::vector<DisconnectReason> serverDisconnects;
  const Bytes welcome(3'000, 0x5a);
  const Bytes proven{0x77, 0x01};
  ServerEvents serverEvents;
  serverEvents.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) {
    r->Accept();
  };
  serverEvents.onPeerConnected = [&](const std::shared_ptr<NetPeer>& peer) {
    serverPeer = peer;
    EXPECT_TRUE(peer->Send(welcome, DeliveryMethod::ReliableOrdered));
    EXPECT_TRUE(peer->Send(proven, DeliveryMethod::Unreliable));
  };
  serverEvents.onPeerDisconnected = [&](const std::shared_ptr<NetPeer>&, DisconnectReason reason,
                                        std::span<const std::uint8_t>) {
    serverDisconnects.push_back(reason);
  };
  serverEvents.onMessageReceived = [](const std::shared_ptr<NetPeer>& peer,
                                      std::span<const std::uint8_t> m, std::uint8_t,
                                      DeliveryMethod method) { peer->Send(m, method); };
  server.SetEvents(serverEvents);
  ASSERT_TRUE(server.Start(0)) << server.LastError();
  DelayingLink link(server.LocalPort(), delayMs);

  TransportOptions clientOptions;
  clientOptions.clock = clock;
  clientOptions.clientDialect = dialect;
  NetClient client(clientOptions);
  bool gotWelcome = false;
  bool gotProven = false;
  std::vector<int> echoes;
  std::vector<DisconnectReason> clientDisconnects;
  ClientEvents clientEvents;
  clientEvents.onDisconnected = [&](DisconnectReason reason, std::span<const std::uint8_t>) {
    clientDisconnects.push_back(reason);
  };
  clientEvents.onMessageReceived = [&](std::span<const std::uint8_t> m, std::uint8_t,
                                       DeliveryMethod method) {
    const Bytes bytes(m.begin(), m.end());
    if (method == DeliveryMethod::ReliableOrdered && bytes == welcome) {
      gotWelcome = true;
    } else if (method == DeliveryMethod::Unreliable && bytes == proven) {
      gotProven = true;
    } else if (method == DeliveryMethod::ReliableOrdered && bytes.size() == 1) {
      echoes.push_back(bytes[0]);
    }
  };
  client.SetEvents(clientEvents);
  ASSERT_TRUE(client.Connect(Endpoint::Loopback4(link.Port()), Bytes{1}));

  // One step of both ends and the link between them.
  const auto step = [&] {
    clock->Advance(5);
    client.Service();
    link.Pump(clock->MonotonicMs());
    server.Service();
    link.Pump(clock->MonotonicMs());
  };
  const std::int64_t start = clock->MonotonicMs();
  // A request's way there, the accept's way back, a ping's round trip and the handshake's
  // way: within three round trips and a few resend delays.
  while (!(gotWelcome && gotProven) && clock->MonotonicMs() - start < 6 * delayMs + 5'000 &&
         clientDisconnects.empty()) {
    step();
  }
  ASSERT_TRUE(gotWelcome && gotProven) << "proven after " << clock->MonotonicMs() - start << " ms";
  ASSERT_TRUE(serverPeer);
  EXPECT_GT(server.Statistics().sendsWithheld, 0u) << "the handshake waited for the proof";

  constexpr int kSeconds = 30;
  const std::int64_t provenAt = clock->MonotonicMs();
  int sentCount = 0;
  while (clock->MonotonicMs() - provenAt < kSeconds * 1000) {
    if ((clock->MonotonicMs() - provenAt) / 1000 >= sentCount) {
      ASSERT_TRUE(client.Send(Bytes{static_cast<std::uint8_t>(sentCount)},
                              DeliveryMethod::ReliableOrdered));
      sentCount++;
    }
    step();
  }
  EXPECT_TRUE(serverDisconnects.empty());
  EXPECT_TRUE(clientDisconnects.empty());
  EXPECT_TRUE(serverPeer->IsConnected());
  EXPECT_TRUE(client.IsConnected());
  // Every echo sent more than a round trip before the end is back, in order.
  const int expected = sentCount - static_cast<int>(2 * delayMs / 1000) - 1;
  ASSERT_GE(static_cast<int>(echoes.size()), expected);
  for (int i = 0; i < static_cast<int>(echoes.size()); ++i) EXPECT_EQ(echoes[i], i);
  client.Stop();
}

// A newcomer's big world over a far, lossy link (1.5 s round trip, 5 % of the datagrams lost
// both ways), the whole message queued at once: it arrives whole and in one piece, the
// connection stays, and the copies and probes that recover the losses stay well under the
// message itself.
TEST(ReliableOverASlowLossyLink, ABigMessageArrivesWholeWithResendsUnderItsSize) {
  auto clock = std::make_shared<ManualClock>();
  TransportOptions serverOptions;
  serverOptions.clock = clock;
  NetServer server(serverOptions);
  const Bytes world = [] {
    Bytes bytes(490'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return bytes;
  }();
  std::vector<DisconnectReason> serverDisconnects;
  ServerEvents serverEvents;
  serverEvents.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) {
    r->Accept();
  };
  serverEvents.onPeerConnected = [&](const std::shared_ptr<NetPeer>& peer) {
    EXPECT_TRUE(peer->Send(world, DeliveryMethod::ReliableOrdered));
  };
  serverEvents.onPeerDisconnected = [&](const std::shared_ptr<NetPeer>&, DisconnectReason reason,
                                        std::span<const std::uint8_t>) {
    serverDisconnects.push_back(reason);
  };
  server.SetEvents(serverEvents);
  ASSERT_TRUE(server.Start(0)) << server.LastError();
  // The world's packets seen on the way to the client, and those seen again.
  std::set<std::uint16_t> dataSeen;
  std::size_t dataRepeats = 0;
  DelayingLink link(server.LocalPort(), 750, 0.05,
                    [&](std::span<const std::uint8_t> d, bool toClient) {
                      const auto property = DecodeProperty(Dialect::V1, d[0]);
                      if (toClient && property == PacketProperty::Channeled) {
                        const auto data = ParseChanneled(d);
                        if (data && !dataSeen.insert(data->sequence).second) ++dataRepeats;
                      }
                      return false;
                    });

  TransportOptions clientOptions;
  clientOptions.clock = clock;
  NetClient client(clientOptions);
  std::optional<Bytes> received;
  std::vector<DisconnectReason> clientDisconnects;
  ClientEvents clientEvents;
  clientEvents.onDisconnected = [&](DisconnectReason reason, std::span<const std::uint8_t>) {
    clientDisconnects.push_back(reason);
  };
  clientEvents.onMessageReceived = [&](std::span<const std::uint8_t> m, std::uint8_t,
                                       DeliveryMethod method) {
    if (method == DeliveryMethod::ReliableOrdered) received.emplace(m.begin(), m.end());
  };
  client.SetEvents(clientEvents);
  ASSERT_TRUE(client.Connect(Endpoint::Loopback4(link.Port()), Bytes{1}));

  const std::int64_t start = clock->MonotonicMs();
  // 490 fragments through a 64-packet window need at least 8 round trips (12 s here); losses
  // and the address proof add some. Two minutes of the clock is far past any honest run.
  while (!received && clock->MonotonicMs() - start < 120'000 && clientDisconnects.empty()) {
    clock->Advance(5);
    client.Service();
    link.Pump(clock->MonotonicMs());
    server.Service();
    link.Pump(clock->MonotonicMs());
  }
  ASSERT_TRUE(received) << "after " << clock->MonotonicMs() - start << " ms";
  EXPECT_TRUE(*received == world) << "the message arrived changed";
  EXPECT_TRUE(serverDisconnects.empty());
  EXPECT_TRUE(clientDisconnects.empty());
  EXPECT_TRUE(client.IsConnected());
  // About 490 data packets: what went again on the way stays under a fifth of them. While the
  // round trip was taken from the gaps between the proof's early pings, the resend delay was a
  // third short of it and 119 went again.
  EXPECT_LT(dataRepeats, 490u / 5) << "of " << dataSeen.size() << " packets, in "
                                   << clock->MonotonicMs() - start << " ms of the clock";
  client.Stop();
}

// Round trips of 1.5 s, 3 s and 4.8 s. A longer one is past the disconnect timeout: a client
// gives up before its first accept is back, and the server times it out before its first
// packet after the request can arrive.
INSTANTIATE_TEST_SUITE_P(
    Delays, AddressProofOverASlowLink,
    ::testing::Values(SlowLinkCase{750, Dialect::V1}, SlowLinkCase{750, Dialect::V2},
                      SlowLinkCase{1'500, Dialect::V1}, SlowLinkCase{1'500, Dialect::V2},
                      SlowLinkCase{2'400, Dialect::V1}, SlowLinkCase{2'400, Dialect::V2}),
    SlowLinkCaseName);

// The early pings that ask a newcomer for its proof used to be three, one resend delay apart:
// when all three or their pongs were lost, or the accept and the ping sent again with the
// repeated request's accept, the next ask was the periodic ping a second later, and what waited
// for the proof (a player's handshake, a big world) waited that long; a lost accept cost the
// client's half second before it repeats its request. The asks now go on with waits growing
// from the resend delay, the first few after a copy of the accept, so the proof comes a
// fraction of a second later. Whichever pong brings the proof times its own ping: the round
// trip used to be taken from the pong to the latest ping alone, and the gap between two early
// pings counted as one, so a lost pong to the second ping left the resend delay at 88 ms on a
// 100 ms round trip, and everything sent went again before its ack could come.
struct LostAskCase {
  const char* name;
  // Datagrams lost, by the order of their kind on their way: the server's pings, the
  // client's pongs, the first accepts, and the first ping after the first accept that arrives.
  std::vector<int> pings;
  std::vector<int> pongs;
  int accepts;
  bool pingAfterAccept;
  Dialect dialect;
};

void PrintTo(const LostAskCase& c, std::ostream* out) {
  *out << c.name << ", " << DialectName(c.dialect);
}

class AddressProofOverALossyStart : public ::testing::TestWithParam<LostAskCase> {};

TEST_P(AddressProofOverALossyStart, TheProofComesWithinAFewResendDelays) {
  const LostAskCase& lost = GetParam();
  constexpr std::int64_t kOneWayMs = 50;
  auto clock = std::make_shared<ManualClock>();
  TransportOptions serverOptions;
  serverOptions.clock = clock;
  NetServer server(serverOptions);
  const Bytes welcome(3'000, 0x5a);
  ServerEvents serverEvents;
  serverEvents.onConnectionRequest = [](const std::shared_ptr<ConnectionRequest>& r) {
    r->Accept();
  };
  std::shared_ptr<NetPeer> serverPeer;
  serverEvents.onPeerConnected = [&](const std::shared_ptr<NetPeer>& peer) {
    serverPeer = peer;
    EXPECT_TRUE(peer->Send(welcome, DeliveryMethod::ReliableOrdered));
  };
  server.SetEvents(serverEvents);
  ASSERT_TRUE(server.Start(0)) << server.LastError();

  int pings = 0;
  int pongs = 0;
  int accepts = 0;
  int pingsAfterAccept = 0;
  std::size_t dropped = 0;
  const auto lose = [&](std::span<const std::uint8_t> d, bool toClient) {
    const auto property = DecodeProperty(lost.dialect, d[0]);
    const auto in = [](const std::vector<int>& lostOnes, int index) {
      return std::find(lostOnes.begin(), lostOnes.end(), index) != lostOnes.end();
    };
    if (toClient && property == PacketProperty::ConnectAccept) return ++accepts <= lost.accepts;
    if (toClient && property == PacketProperty::Ping) {
      if (lost.pingAfterAccept && accepts > lost.accepts && pingsAfterAccept++ == 0) return true;
      return in(lost.pings, pings++);
    }
    if (!toClient && property == PacketProperty::Pong) return in(lost.pongs, pongs++);
    return false;
  };
  // The welcome's packets seen on the way to the client, and those seen again.
  std::set<std::uint16_t> dataSeen;
  int dataRepeats = 0;
  const auto drop = [&](std::span<const std::uint8_t> d, bool toClient) {
    if (toClient && DecodeProperty(lost.dialect, d[0]) == PacketProperty::Channeled) {
      const auto data = ParseChanneled(d);
      if (data && !dataSeen.insert(data->sequence).second) ++dataRepeats;
    }
    const bool lostHere = lose(d, toClient);
    dropped += lostHere ? 1 : 0;
    return lostHere;
  };
  DelayingLink link(server.LocalPort(), kOneWayMs, 0, drop);

  TransportOptions clientOptions;
  clientOptions.clock = clock;
  clientOptions.clientDialect = lost.dialect;
  NetClient client(clientOptions);
  bool gotWelcome = false;
  ClientEvents clientEvents;
  clientEvents.onMessageReceived = [&](std::span<const std::uint8_t> m, std::uint8_t,
                                       DeliveryMethod) {
    gotWelcome = gotWelcome || Bytes(m.begin(), m.end()) == welcome;
  };
  client.SetEvents(clientEvents);
  ASSERT_TRUE(client.Connect(Endpoint::Loopback4(link.Port()), Bytes{1}));
  // 5 ms of the clock: each end is served and the link carries what is due.
  const auto step = [&] {
    clock->Advance(5);
    client.Service();
    link.Pump(clock->MonotonicMs());
    server.Service();
    link.Pump(clock->MonotonicMs());
  };
  const std::int64_t start = clock->MonotonicMs();
  while (!gotWelcome && clock->MonotonicMs() - start < 5'000) step();
  ASSERT_TRUE(gotWelcome);
  // The request's way, the accept's, the wait of the ask that got through, its round trip and
  // the welcome's way: under a second, where the periodic ping alone takes over a second.
  EXPECT_LT(clock->MonotonicMs() - start, 1'000) << "the welcome waited for the proof";
  EXPECT_EQ(dropped, lost.pings.size() + lost.pongs.size() +
                         static_cast<std::size_t>(lost.accepts) + (lost.pingAfterAccept ? 1u : 0u))
      << "the losses happened";
  // Nothing but those was lost: the welcome's packets left once, their resend delay past the
  // round trip and their acks.
  for (const std::int64_t end = clock->MonotonicMs() + 1'000; clock->MonotonicMs() < end;) step();
  ASSERT_TRUE(serverPeer);
  EXPECT_GE(serverPeer->RoundTripTime(), 2 * kOneWayMs);
  EXPECT_EQ(dataRepeats, 0) << "of " << dataSeen.size() << " packets";
  client.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Losses, AddressProofOverALossyStart,
    ::testing::Values(
        LostAskCase{"the first three pings", {0, 1, 2}, {}, 0, false, Dialect::V1},
        LostAskCase{"the first three pings", {0, 1, 2}, {}, 0, false, Dialect::V2},
        LostAskCase{"the first three pongs", {}, {0, 1, 2}, 0, false, Dialect::V1},
        LostAskCase{"a ping, a pong, a ping", {0, 2}, {0}, 0, false, Dialect::V2},
        LostAskCase{"the second pong", {}, {1}, 0, false, Dialect::V1},
        LostAskCase{"the second pong", {}, {1}, 0, false, Dialect::V2},
        LostAskCase{"the accept and the ping after the next one", {}, {}, 1, true, Dialect::V1},
        LostAskCase{"the accept and the ping after the next one", {}, {}, 1, true, Dialect::V2},
        LostAskCase{"the first three accepts", {}, {}, 3, false, Dialect::V1}),
    [](const ::testing::TestParamInfo<LostAskCase>& info) {
      std::string name;
      for (const char* c = info.param.name; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name + (info.param.dialect == Dialect::V1 ? "V1" : "V2");
    });

class AddressProofGuesses : public Hostile {
 protected:
  // The 1.x pings that went to `to`, oldest first, by sequence.
  std::vector<std::uint16_t> PingSequencesTo(const Endpoint& to) const {
    std::vector<std::uint16_t> sequences;
    for (const auto& [e, d] : sent) {
      if (e == to && d.size() == kPingSize && d[0] == 0x03) {
        sequences.push_back(static_cast<std::uint16_t>(d[1] | (d[2] << 8)));
      }
    }
    return sequences;
  }
  // The unreliable message queued at the accept went to `to` (bare or inside a Merged
  // container): only a proven peer is sent it.
  bool SentTheUnreliableMessage(const Endpoint& to) const {
    const Bytes message{0x00, 0x22, 0x01};
    return std::any_of(sent.begin(), sent.end(), [&](const auto& s) {
      return s.first == to && std::search(s.second.begin(), s.second.end(), message.begin(),
                                          message.end()) != s.second.end();
    });
  }
  // Bytes that went to `to`, but for the pongs to its pings (a few a second, each answering
  // a ping).
  std::size_t BytesBesidesPongsTo(const Endpoint& to) const {
    std::size_t total = 0;
    for (const auto& [e, d] : sent) {
      if (e == to && !(d.size() == kPongSize && d[0] == 0x04)) total += d.size();
    }
    return total;
  }
  // Injects the request; the accept queues a reliable message larger than the unproven
  // allowance and an unreliable one, which only a proven peer is sent.
  void ConnectUnproven(const Bytes& request, const Endpoint& client) {
    answer = [](ConnectionRequest& r) {
      auto peer = r.Accept();
      ASSERT_TRUE(peer);
      EXPECT_TRUE(peer->Send(Bytes(2000, 0x11), DeliveryMethod::ReliableOrdered));
      EXPECT_TRUE(peer->Send(Bytes{0x22, 0x01}, DeliveryMethod::Unreliable));
    };
    Inject(request, client);
  }
  // The early pings, then a periodic one a second: `updates` updates 15 ms apart; the
  // client's own pings keep the connection from timing out.
  void PingFor(const Endpoint& client, int updates) {
    for (int i = 0; i < updates; ++i) {
      clock->Advance(15);
      server->RunUpdate();
      if (i % 60 == 59) {
        const auto own = static_cast<std::uint8_t>(i / 60 + 1);
        Inject({0x03, own, 0x00}, client);
      }
    }
  }
  static Bytes PongFor(std::uint16_t sequence) {
    return PongTo(
        {0x03, static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(sequence >> 8)});
  }
};

// A forger that cannot see the pings still has only guesses. A pong to a ping not sent yet, or
// far from any, is one; it spends the pings it was checked against, so once the window is full
// one wrong pong ends the connection. The pong to the oldest ping remembered proves the
// address; one to an older ping is a late answer, neither proof nor guess.
TEST_F(AddressProofGuesses, OnlyThePingsSentWhileUnprovenAreProof) {
  const Bytes request = Hex(transport_test::kRequestV1);
  std::uint16_t port = 43000;
  // A connection whose window is full: its latest ping's sequence and how many went out.
  const auto connectAndPing = [&](const Endpoint& client) {
    ConnectUnproven(request, client);
    PingFor(client, 800);
    auto sequences = PingSequencesTo(client);
    EXPECT_GT(sequences.size(), std::size_t{kProofPingWindow});
    return std::pair{sequences.back(), static_cast<int>(sequences.size())};
  };
  const auto back = [](std::uint16_t latest, int n) {
    return static_cast<std::uint16_t>((latest + kMaxSequence - n) % kMaxSequence);
  };

  {
    const Endpoint client = Client(port++);
    const auto [latest, count] = connectAndPing(client);
    auto peer = server->FirstPeer();
    ASSERT_TRUE(peer && peer->IsConnected());
    EXPECT_LE(BytesBesidesPongsTo(client), 3 * request.size());
    EXPECT_FALSE(SentTheUnreliableMessage(client)) << "it waits for the proof";
    Inject(PongFor(back(latest, kProofPingWindow - 1)), client);
    server->Flush();
    EXPECT_TRUE(SentTheUnreliableMessage(client)) << "proven by the oldest ping remembered";
    EXPECT_TRUE(peer->IsConnected());
    EXPECT_FALSE(peer->WasGuessedAt());
    peer->Disconnect();
  }
  {
    // A late answer, to a ping sent but no longer remembered, is no proof and no guess.
    const Endpoint client = Client(port++);
    const auto [latest, count] = connectAndPing(client);
    auto peer = server->FirstPeer();
    ASSERT_TRUE(peer && peer->IsConnected());
    for (int age = kProofPingWindow; age < count; ++age) Inject(PongFor(back(latest, age)), client);
    server->Flush();
    EXPECT_TRUE(peer->IsConnected());
    EXPECT_FALSE(peer->WasGuessedAt());
    EXPECT_FALSE(SentTheUnreliableMessage(client));
    Inject(PongFor(latest), client);
    server->Flush();
    EXPECT_TRUE(SentTheUnreliableMessage(client)) << "the window is whole";
    peer->Disconnect();
  }

  struct Guess {
    const char* name;
    std::uint16_t (*sequence)(std::uint16_t latest, int count);
  };
  const Guess guesses[] = {
      {"not sent yet", [](std::uint16_t l, int) { return NextSequence(l); }},
      {"nowhere near", [](std::uint16_t l, int) { return static_cast<std::uint16_t>(l ^ 0x100); }},
      {"half the space back",
       [](std::uint16_t l, int) {
         return static_cast<std::uint16_t>((l + kMaxSequence - kHalfMaxSequence + 1) %
                                           kMaxSequence);
       }},
      {"before the first ping",
       [](std::uint16_t l, int count) {
         return static_cast<std::uint16_t>((l + kMaxSequence - count) % kMaxSequence);
       }},
  };
  for (const Guess& guess : guesses) {
    SCOPED_TRACE(guess.name);
    const Endpoint client = Client(port++);
    const auto [latest, count] = connectAndPing(client);
    auto peer = server->FirstPeer();
    ASSERT_TRUE(peer && peer->IsConnected());
    reasons.clear();
    Inject(PongFor(guess.sequence(latest, count)), client);
    server->Flush();
    EXPECT_FALSE(peer->IsConnected());
    EXPECT_TRUE(peer->WasGuessedAt());
    EXPECT_EQ(reasons, std::vector{DisconnectReason::DisconnectPeerCalled});
    EXPECT_FALSE(SentTheUnreliableMessage(client));
  }
}

// The guess budget holds however the guesses are spread: wrong pongs while only the first ping
// is out spend one each, and leave that many fewer of the latest pings standing as proof once
// more have gone (a pong to an older one is a late answer: no proof, no guess). A blind forger
// so covers 8 of the 16,383 sequences in all.
TEST_F(AddressProofGuesses, WrongPongsSpendTheWindowTheyWereCheckedAgainst) {
  const Bytes request = Hex(transport_test::kRequestV1);
  std::uint16_t port = 44000;
  struct Case {
    const char* name;
    int earlyGuesses;
    int answeredAge;  // of the ping the last pong answers: 0 the latest, -1 one not sent yet
    bool proven;
    bool ended;
  };
  for (const Case& c :
       {Case{"seven early guesses leave the latest ping", 7, 0, true, false},
        Case{"seven early guesses leave no older one", 7, 1, false, false},
        Case{"seven early guesses leave one more guess", 7, -1, false, true},
        Case{"three early guesses leave five", 3, kProofPingWindow - 4, true, false},
        Case{"three early guesses leave no sixth", 3, kProofPingWindow - 3, false, false},
        Case{"eight early guesses end it", 8, 0, false, true}}) {
    SCOPED_TRACE(c.name);
    const Endpoint client = Client(port++);
    ConnectUnproven(request, client);
    server->RunUpdate();
    const auto first = PingSequencesTo(client);
    ASSERT_EQ(first.size(), 1u) << "the first early ping";
    auto peer = server->FirstPeer();
    ASSERT_TRUE(peer && peer->IsConnected());
    reasons.clear();
    for (int i = 1; i <= c.earlyGuesses; ++i) {
      Inject(PongFor(static_cast<std::uint16_t>((first.back() + 100 * i) % kMaxSequence)), client);
    }
    if (c.earlyGuesses >= kProofPingWindow) {
      EXPECT_FALSE(peer->IsConnected());
      EXPECT_EQ(reasons, std::vector{DisconnectReason::DisconnectPeerCalled});
      continue;
    }
    ASSERT_TRUE(peer->IsConnected());
    PingFor(client, 800);
    const auto sequences = PingSequencesTo(client);
    ASSERT_GT(sequences.size(), std::size_t{kProofPingWindow});
    const auto answered = static_cast<std::uint16_t>(
        (sequences.back() + kMaxSequence - c.answeredAge) % kMaxSequence);
    Inject(PongFor(answered), client);
    server->Flush();
    EXPECT_EQ(SentTheUnreliableMessage(client), c.proven);
    EXPECT_EQ(peer->IsConnected(), !c.ended);
    if (peer->IsConnected()) peer->Disconnect();
  }
}

}  // namespace
}  // namespace platform::transport
