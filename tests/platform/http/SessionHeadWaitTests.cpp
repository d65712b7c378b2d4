// A connection's wait for its request heads, alone: a real loopback socket on
// a link whose events a stand-in for the connection records.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RawClient.h"
#include "platform/http/HttpSessionHeadWait.h"
#include "platform/logging/CaptureSink.h"

namespace platform::http::detail {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

constexpr const char* kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";
constexpr const char* kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kPartialHead = "GET /ping HTTP/1.1\r\nHost: x\r\n";
constexpr const char* kReportSuffix = " ({Refused} more refused since the last report)";

// Stands in for the connection: owns the link and the wait as the session
// does, and records what the wait reports.
struct Connection final : ISessionEvents {
  Connection(tcp::socket socket, HttpServer::Impl& server)
      : link(std::move(socket), "127.0.0.1", server.options.maxHeaderBytes + 16 * 1024, 1s, *this),
        wait(link, server, source) {}

  void OnHead(beast::error_code ec) override { heads.push_back(ec); }
  void Respond(Response) override {}
  void RespondAndClose(Response) override {}
  void FinishExchange(bool) override {}
  void OnClose() override {
    ++closes;
    wait.Unlist();
  }

  std::string source = "127.0.0.1";
  SessionLink link;
  SessionHeadWait wait;
  std::vector<beast::error_code> heads;
  int closes = 0;
};

class SessionHeadWaitTest : public ::testing::Test {
 protected:
  SessionHeadWaitTest() {
    server.options.maxHeaderBytes = 1024;
    server.options.headersTimeout = 30s;
    server.options.keepAliveTimeout = 30s;
    server.options.busyFirstHeadTimeout = 30s;
    server.options.busyHeadersTimeout = 30s;
    server.limits = std::make_unique<ConnectionLimits>(4, 4, 75);
    server.headless = std::make_unique<HeadlessConnections>(2);
    server.busyAnswer = kBusyAnswer;
  }

  // From the busy mark on (3 of the cap of 4).
  void MakeBusy() {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.limits->TryAdmit("10.0.0.1"));
    ASSERT_TRUE(server.limits->Busy());
  }

  // A connection from `client`, admitted and waiting for its first head.
  std::shared_ptr<Connection> Open(const RawClient& client) {
    EXPECT_TRUE(client.Connected());
    auto connection = std::make_shared<Connection>(acceptor.accept(), server);
    connection->link.SetOwner(connection);
    if (connection->wait.Admit()) connection->wait.Read(true);
    return connection;
  }

  // Runs the connections' thread (this one) until `done`; false when `wait` passed first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds wait = 5s) {
    const auto until = Clock::now() + wait;
    while (!done()) {
      if (Clock::now() >= until) return false;
      server.ioc->restart();
      server.ioc->run_for(5ms);
    }
    return true;
  }

  HttpServer::Impl server;
  tcp::acceptor acceptor{*server.ioc, {net::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port = acceptor.local_endpoint().port();
};

// Sent: a head in two pieces. Must happen: the first piece lists the
// connection among the started heads (a newcomer at the cap may now take its
// place), nothing is reported until the head is whole, then the head is in
// the parser and the connection is off the listing.
TEST_F(SessionHeadWaitTest, AHeadInPiecesIsReportedOnceWhole) {
  RawClient client(port);
  auto connection = Open(client);
  ASSERT_EQ(server.headless->Size(), 1u);
  ASSERT_TRUE(client.Send("GET /ping HT"));
  ASSERT_TRUE(RunUntil([&] { return server.headless->Started() == 1; }));
  ASSERT_TRUE(client.Send("TP/1.1\r\nHost: x\r\n"));
  RunUntil([] { return false; }, 50ms);
  EXPECT_TRUE(connection->heads.empty()) << "the head is not whole yet";
  ASSERT_TRUE(client.Send("\r\n"));
  ASSERT_TRUE(RunUntil([&] { return !connection->heads.empty(); }));
  EXPECT_FALSE(connection->heads.front());
  EXPECT_EQ(connection->link.Parser().get().target(), "/ping");
  EXPECT_EQ(server.headless->Size(), 0u);
  EXPECT_FALSE(connection->link.Closed());
}

// Sent: a head longer than the limit but within what the buffer holds (a
// head and a piece of body). Must happen: the read fails as over the head
// limit (the connection answers 431) and the wait leaves the answer to it.
TEST_F(SessionHeadWaitTest, AHeadOverTheLimitIsReportedAsSuch) {
  RawClient client(port);
  auto connection = Open(client);
  ASSERT_TRUE(client.Send("GET /ping HTTP/1.1\r\nX-Long: " + std::string(1500, 'a')));
  ASSERT_TRUE(RunUntil([&] { return !connection->heads.empty(); }));
  EXPECT_EQ(connection->heads.front(), bhttp::error::header_limit);
  EXPECT_FALSE(connection->link.Closed());
}

// Sent: nothing, below the busy mark. Must happen: the connection is closed
// at the first-head deadline, not before, and without an answer.
TEST_F(SessionHeadWaitTest, ASilentConnectionIsClosedAtItsDeadline) {
  server.options.headersTimeout = 200ms;
  RawClient client(port);
  const auto start = Clock::now();
  auto connection = Open(client);
  ASSERT_TRUE(RunUntil([&] { return connection->closes == 1; }));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_TRUE(client.WaitClosed(2s));
  EXPECT_EQ(client.Received(), "");
  EXPECT_TRUE(connection->heads.empty());
  EXPECT_EQ(server.headless->Size(), 0u);
}

// Sent: from the busy mark, a first head that does not come within the busy
// wait, and on another connection a request whose next head does not come.
// Must happen: the first is owed an answer and told 503 (one line logged);
// the kept-alive one asked nothing and is closed without a word.
TEST_F(SessionHeadWaitTest, WhileBusyALateFirstHeadIsRefusedAndALateNextOneClosed) {
  platform::logging::ScopedCapture capture;
  server.options.busyFirstHeadTimeout = 100ms;
  server.options.busyHeadersTimeout = 100ms;
  RawClient kept(port);
  auto keptConnection = Open(kept);
  ASSERT_TRUE(kept.Send(kPing));
  ASSERT_TRUE(RunUntil([&] { return !keptConnection->heads.empty(); }));
  MakeBusy();
  keptConnection->wait.Read(false);
  RawClient late(port);
  auto lateConnection = Open(late);
  ASSERT_TRUE(RunUntil([&] { return lateConnection->closes == 1 && keptConnection->closes == 1; }));
  EXPECT_TRUE(late.WaitClosed(2s));
  EXPECT_EQ(late.Received(), kBusyAnswer);
  EXPECT_TRUE(kept.WaitClosed(2s));
  EXPECT_EQ(kept.Received(), "");
  EXPECT_EQ(capture
                ->WithTemplate(std::string("Refused a connection from {Address}: no whole request "
                                           "head within {Waited} ms while the server is busy") +
                               kReportSuffix)
                .size(),
            1u);
}

// Sent: nothing; a newcomer displaces the oldest silent connection. Must
// happen: it is told 503 and closed, logged as having sent nothing, and is
// off the listing.
TEST_F(SessionHeadWaitTest, ADisplacedSilentConnectionIsRefused) {
  platform::logging::ScopedCapture capture;
  RawClient client(port);
  auto connection = Open(client);
  ASSERT_TRUE(server.headless->DisplaceOldest(Clock::now(), 0ms));
  ASSERT_TRUE(RunUntil([&] { return connection->closes == 1; }));
  EXPECT_TRUE(client.WaitClosed(2s));
  EXPECT_EQ(client.Received(), kBusyAnswer);
  EXPECT_TRUE(connection->heads.empty());
  EXPECT_EQ(server.headless->Size(), 0u);
  EXPECT_TRUE(capture->Contains(std::string("Refused a connection from {Address}: it had sent "
                                            "nothing after {Waited} ms when a newcomer came while "
                                            "the server is busy") +
                                kReportSuffix));
}

// Sent: the first bytes of a head, in the socket before the connection has
// read them, when a newcomer displaces it as silent. Used to be possible: a
// client whose head was on its way refused as silent. Must happen: it is
// kept, listed again among the started heads, and its head is read.
TEST_F(SessionHeadWaitTest, ADisplacementThatFindsTheFirstBytesKeepsTheConnection) {
  RawClient client(port);
  auto connection = Open(client);
  ASSERT_TRUE(client.Send(kPartialHead));
  pollfd arrived{connection->link.Socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 5000), 1);
  ASSERT_TRUE(server.headless->DisplaceOldest(Clock::now(), 0ms));
  ASSERT_TRUE(RunUntil([&] { return server.headless->Started() == 1; }));
  EXPECT_EQ(connection->closes, 0);
  ASSERT_TRUE(client.Send("\r\n"));
  ASSERT_TRUE(RunUntil([&] { return !connection->heads.empty(); }));
  EXPECT_FALSE(connection->heads.front());
  EXPECT_EQ(client.Received(), "");
}

// Sent: a head that stops half-way; at the cap a newcomer takes its place.
// Must happen: it is told 503 and closed, logged as an incomplete head; its
// head is never reported.
TEST_F(SessionHeadWaitTest, AtTheCapAnIncompleteHeadIsDisplaced) {
  platform::logging::ScopedCapture capture;
  RawClient client(port);
  auto connection = Open(client);
  ASSERT_TRUE(client.Send(kPartialHead));
  ASSERT_TRUE(RunUntil([&] { return server.headless->Started() == 1; }));
  ASSERT_TRUE(server.headless->DisplaceAtCap(Clock::now(), 0ms, 1h));
  ASSERT_TRUE(RunUntil([&] { return connection->closes == 1; }));
  EXPECT_TRUE(client.WaitClosed(2s));
  EXPECT_EQ(client.Received(), kBusyAnswer);
  EXPECT_TRUE(connection->heads.empty());
  EXPECT_TRUE(capture->Contains(std::string("Refused a connection from {Address}: its request "
                                            "head was incomplete after {Waited} ms when a "
                                            "newcomer came at the connection cap") +
                                kReportSuffix));
}

// Sent: from the busy mark, a third silent connection from a source whose
// bound of incomplete heads is two. Must happen: it is refused with 503 at
// once and never listed; below the busy mark the same source is not bounded.
TEST_F(SessionHeadWaitTest, WhileBusyASourcePastItsBoundOfIncompleteHeadsIsRefused) {
  RawClient first(port);
  RawClient second(port);
  RawClient third(port);
  auto a = Open(first);
  auto b = Open(second);
  auto c = Open(third);
  EXPECT_EQ(c->closes, 0) << "below the busy mark";
  MakeBusy();
  RawClient fourth(port);
  auto d = Open(fourth);
  EXPECT_EQ(d->closes, 1);
  EXPECT_TRUE(fourth.WaitClosed(2s));
  EXPECT_EQ(fourth.Received(), kBusyAnswer);
  EXPECT_EQ(server.headless->Size(), 3u);
}

}  // namespace
}  // namespace platform::http::detail
