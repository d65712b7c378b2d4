// A peer's silence counts only up to where the server has read its sockets. A server behind on
// its reads (a socket still full after a pass) once timed out peers whose datagrams waited in
// that socket, by the clock alone; now it holds their timeout back while the socket stays
// behind, by one more timeout at most, and a peer that went silent still times out.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>

#include "ServedServer.h"
#include "TestSupport.h"
#include "Vectors.h"
#include "platform/transport/NetServer.h"

namespace platform::transport {
namespace {

using transport_test::Bytes;
using transport_test::Hex;
using transport_test::RawUdp;

// Datagrams one service pass reads from a socket: 32 batches of 64.
constexpr int kOnePassOfDatagrams = 32 * 64;
// What leaves the socket behind after a pass, with the client's datagram last.
constexpr int kFlood = kOnePassOfDatagrams + 256;

// The served server, its one client's address proven, and a second socket that floods the
// server with datagrams it drops.
class ReadThroughTimeout : public transport_test::ServedServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServedServer::SetUp());
    UpdateAfter(options.pingIntervalMs);
    std::optional<Bytes> ping;
    while ((ping = client.Receive()) && !(ping->size() == 3 && (*ping)[0] == 0x03)) {
    }
    ASSERT_TRUE(ping) << "the server's first ping";
    DeliverPongTo(*ping);
    ASSERT_TRUE(peer->WasReached()) << "proven";
    lastHeardMs = clock->MonotonicMs();
  }

  bool Readable() {
    pollfd p{server->SocketFds()[0], POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // More datagrams than a pass reads, none of them the client's: a kind no packet has.
  void Flood() {
    const Bytes junk{0x1f};
    for (int i = 0; i < kFlood; ++i) flooder.SendTo(server->LocalPort(), junk);
  }
  // Whether the socket can hold the flood (loopback datagrams queue at once, so one that does
  // not fit is dropped rather than delayed).
  bool SocketHoldsTheFlood() {
    int bytes = 0;
    socklen_t length = sizeof(bytes);
    ::getsockopt(server->SocketFds()[0], SOL_SOCKET, SO_RCVBUF, &bytes, &length);
    return bytes >= 2 * kFlood * 1024;
  }
  std::int64_t SilenceMs() const { return clock->MonotonicMs() - lastHeardMs; }

  RawUdp flooder;
  std::int64_t lastHeardMs = 0;
};

TEST_F(ReadThroughTimeout, APeerWhoseDatagramsWaitInASocketLeftBehindIsNotTimedOut) {
  if (!SocketHoldsTheFlood()) GTEST_SKIP() << "the receive buffer cannot hold the flood";
  const int timeout = options.disconnectTimeoutMs;
  // Read through just before its timeout.
  UpdateAfter(timeout - 100);
  ASSERT_FALSE(disconnectReason);
  // Its ping waits behind more than a pass reads, while the clock passes its timeout.
  Flood();
  client.SendTo(server->LocalPort(), Bytes{0x03, 0x01, 0x00});
  UpdateAfter(200);
  ASSERT_GT(SilenceMs(), timeout) << "silent by the clock alone";
  ASSERT_TRUE(Readable()) << "the socket stays behind after the pass";
  EXPECT_FALSE(disconnectReason) << "timed out while its ping waited unread";

  // The next passes read the ping: the peer is heard again and stays.
  while (Readable()) server->Service();
  EXPECT_FALSE(disconnectReason);
  EXPECT_TRUE(peer->IsConnected());
  const auto pong = client.ReceiveWhere([](const Bytes& b) { return b.size() == 11; });
  EXPECT_TRUE(pong) << "its ping was answered";
}

// Its silence counts from where the sockets were last read through, or from one timeout ago
// when that is later: a socket that never empties holds a timeout back by one more at most.
TEST_F(ReadThroughTimeout, ASilentPeerTimesOutWithinOneMoreTimeoutWhileTheSocketStaysBehind) {
  if (!SocketHoldsTheFlood()) GTEST_SKIP() << "the receive buffer cannot hold the flood";
  const int timeout = options.disconnectTimeoutMs;
  UpdateAfter(timeout - 100);
  ASSERT_FALSE(disconnectReason);
  // Behind at every pass from here on, and the client sends nothing.
  struct Pass {
    int afterMs;
    bool timedOut;
  };
  // The last pass comes an update interval after the one before: the timers run only then.
  for (const Pass& pass : {Pass{200, false}, Pass{timeout - 200, false}, Pass{100, false},
                           Pass{options.updateIntervalMs, true}}) {
    Flood();
    UpdateAfter(pass.afterMs);
    SCOPED_TRACE(SilenceMs());
    ASSERT_TRUE(Readable()) << "the socket stays behind";
    EXPECT_EQ(disconnectReason.has_value(), pass.timedOut);
  }
  EXPECT_EQ(SilenceMs(), 2 * timeout + options.updateIntervalMs);
  EXPECT_EQ(disconnectReason, DisconnectReason::Timeout);
}

// A burst's connect requests are answered in slices, and an answer may take long (a relay's
// to a player of a full server queues a notice to each of the others). The sockets were read
// only between passes, so whatever came meanwhile (acks, repeated requests) waited for the
// whole slice and overflowed the socket in a burst. Now they are read between the answers: a
// request that arrives while the first answer runs is raised within the same pass, unless the
// pass's share of answering (timed as it runs) is spent before its turn; the pass then says
// requests are waiting (it is due again at once). Only the first answer is long here, so a
// slow machine rarely spends the share; when it did, the round says nothing and another runs.
TEST(ReadAhead, ARequestArrivingWhileLongAnswersRunIsRaisedInTheSamePass) {
  constexpr int kEarly = 4;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TransportOptions options;
    options.clock = std::make_shared<ManualClock>();
    NetServer server(options);
    RawUdp early[kEarly];
    RawUdp late;
    int raised = 0;
    bool lateRaised = false;
    ServerEvents events;
    events.onConnectionRequest = [&](const std::shared_ptr<ConnectionRequest>& request) {
      lateRaised = lateRaised || request->RemoteEndPoint() == late.Self();
      if (raised++ == 0) {
        late.SendTo(server.LocalPort(), Hex(transport_test::kRequestV1));
        // The cost of the answer, past what the sockets wait before they are read again: work,
        // not waiting for anything.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      EXPECT_TRUE(request->Accept());
    };
    server.SetEvents(events);
    ASSERT_TRUE(server.Start(0)) << server.LastError();
    // Loopback delivers within the send: all of them wait in the socket for the pass.
    for (RawUdp& client : early) client.SendTo(server.LocalPort(), Hex(transport_test::kRequestV1));
    pollfd p{server.SocketFds()[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(transport_test::kDeadline.count() * 1000)), 1);
    // Due at once: the share was spent before the late request's turn, which is the next
    // pass's; this round tells nothing.
    if (server.Service() <= server.NowMs()) continue;
    EXPECT_TRUE(lateRaised) << "the request that came during the answers waited a pass";
    EXPECT_EQ(raised, kEarly + 1);
    return;
  }
  FAIL() << "every round's pass spent its share of answering before the late request's turn";
}

}  // namespace
}  // namespace platform::transport
