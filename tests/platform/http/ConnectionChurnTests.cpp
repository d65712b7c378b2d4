// The connection caps under churn: callers who keep opening connections and
// send nothing, from many addresses or from one IPv6 network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "RawClient.h"
#include "TestServer.h"
#include "platform/http/ConnectionLimits.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

constexpr const char* kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

// Fills the server to its busy mark with kept-alive connections, one each from `prefix`1,
// `prefix`2, ..., each answered once.
void FillToTheBusyMark(TestServer& server, const HttpServerOptions& options,
                       const std::string& prefix, std::vector<std::unique_ptr<RawClient>>& kept) {
  const std::size_t busyMark = options.maxConnections * kBusyConnectionsPercent / 100;
  for (std::size_t i = 0; i < busyMark; ++i) {
    kept.push_back(std::make_unique<RawClient>(server.Port(), prefix + std::to_string(1 + i)));
    ASSERT_TRUE(kept.back()->Send(kPing));
    ASSERT_NE(kept.back()->ReadUntil("pong", 10s).find("pong"), std::string::npos);
  }
}

// Where the cap of one source counts a connection from.
TEST(ConnectionSources, IPv4CountsWholeAndIPv6ByItsSlash64) {
  struct Case {
    const char* address;
    const char* source;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKey(c.address), c.source) << c.address;
}

// The network an address counts against where one party's many addresses are bounded together.
TEST(ConnectionSources, AddressBlocksAreTheIPv4Slash24AndTheIPv6Slash48) {
  struct Case {
    const char* address;
    const char* block;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.0/24"},
      {"192.0.2.255", "192.0.2.0/24"},
      {"::ffff:192.0.3.7", "192.0.3.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::1", "2001:db8:1::/48"},
      {"2001:db8:2::1", "2001:db8:2::/48"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressBlockKey(c.address), c.block) << c.address;
}

// Sent: more connections than the per-source cap from distinct addresses of
// one IPv6 /64. Used to happen: each address had a cap of its own, so one
// host (which holds a whole /64) was not bounded at all. Must happen: the
// /64 shares one cap; another /64, and each IPv4 address, has its own.
TEST(ConnectionSources, OneIPv6NetworkSharesOneCap) {
  constexpr std::size_t kPerSource = 64;
  ConnectionLimits limits(10'000, kPerSource, 75);
  const auto inNetwork = [](std::size_t i) { return fmt::format("2001:db8:0:1::{:x}", i + 1); };
  for (std::size_t i = 0; i < kPerSource; ++i) ASSERT_TRUE(limits.TryAdmit(inNetwork(i))) << i;
  EXPECT_FALSE(limits.TryAdmit("2001:db8:0:1:ffff:ffff:ffff:fffe"));
  EXPECT_FALSE(limits.TryAdmit(inNetwork(kPerSource)));
  EXPECT_TRUE(limits.TryAdmit("2001:db8:0:2::1"));
  for (std::size_t i = 0; i < kPerSource; ++i) ASSERT_TRUE(limits.TryAdmit("10.0.0.1"));
  EXPECT_FALSE(limits.TryAdmit("10.0.0.1"));
  EXPECT_FALSE(limits.TryAdmit("::ffff:10.0.0.1"));
  EXPECT_TRUE(limits.TryAdmit("10.0.0.2"));
  // A connection that ends gives its network's room back to any of its addresses.
  limits.Release(inNetwork(3));
  EXPECT_TRUE(limits.TryAdmit("2001:db8:0:1::beef"));
  EXPECT_EQ(limits.Open(), 2 * kPerSource + 2);
}

// Sent: connections that never send a head, one new one after another from
// addresses of their own, many times the connection cap, with probes sending
// a whole request on new connections in between and kept-alive connections
// that were answered before. Used to happen: the headless ones were let go
// only after a few seconds each, so the cap filled and newcomers were
// refused. Must happen: at the busy mark each newcomer displaces the oldest
// headless connection; every probe and every kept-alive connection is
// served, and the newest headless connection is left alone.
TEST(HttpServerHostile, HeadlessChurnAtTheBusyMarkDisplacesOnlyHeadlessConnections) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  app.Routes().Map("GET", "/again", [](Request&) { return Response::Text(200, "again"); });
  HttpServerOptions options;
  options.maxConnections = 20;
  // Only displacement lets a connection go here, and at once.
  options.busyFirstHeadTimeout = 600s;
  options.busyHeadersTimeout = 600s;
  options.headersTimeout = 600s;
  options.displaceHeadlessAfter = 0ms;
  options.displaceHeadlessAtCapAfter = 0ms;
  TestServer server(app, options);

  std::vector<std::unique_ptr<RawClient>> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(std::make_unique<RawClient>(server.Port(), "127.0.2.1"));
    ASSERT_TRUE(kept.back()->Send(kPing));
    ASSERT_NE(kept.back()->ReadUntil("pong", 10s).find("pong"), std::string::npos);
  }
  constexpr int kHeadless = 3 * 20;
  std::vector<std::unique_ptr<RawClient>> headless;
  int answered = 0;
  for (int i = 0; i < kHeadless; ++i) {
    headless.push_back(
        std::make_unique<RawClient>(server.Port(), "127.0.3." + std::to_string(1 + i)));
    if (i % 3 != 2) continue;
    RawClient probe(server.Port(), "127.0.4." + std::to_string(1 + i));
    probe.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    answered += probe.ReadUntil("pong", 10s).find("pong") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(answered, kHeadless / 3);
  for (auto& client : kept) {
    ASSERT_TRUE(client->Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client->ReadUntil("again", 10s).find("again"), std::string::npos);
  }
  // The server is back under its cap: the oldest headless connections went,
  // told to come back later, the newest stays.
  EXPECT_TRUE(headless.front()->WaitClosed(10s));
  EXPECT_EQ(headless.front()->Received().rfind("HTTP/1.1 503", 0), 0u);
  EXPECT_NE(headless.front()->Received().find("Retry-After: 1\r\n"), std::string::npos);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.Server().OpenConnections() >= options.maxConnections &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);  // polling a counter with a deadline
  EXPECT_LT(server.Server().OpenConnections(), options.maxConnections);
  ASSERT_TRUE(headless.back()->Send(kPing));
  EXPECT_NE(headless.back()->ReadUntil("pong", 10s).find("pong"), std::string::npos);
}

// Sent: at the busy mark, with displacement at once, the first part of a
// request head, then newcomers, then the rest of the head. Used to happen:
// the connection had no parsed head, so the first newcomer displaced it and
// its request went unanswered. Must happen: a connection whose bytes have
// arrived is not headless; it is answered, while a silent one beside it is
// displaced and told 503.
TEST(HttpServerHostile, AConnectionThatHasSentBytesIsNotDisplaced) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  HttpServerOptions options;
  options.maxConnections = 20;
  options.busyFirstHeadTimeout = 600s;
  options.headersTimeout = 600s;
  options.displaceHeadlessAfter = 0ms;
  options.displaceHeadlessAtCapAfter = 0ms;
  TestServer server(app, options);
  std::vector<std::unique_ptr<RawClient>> kept;
  ASSERT_NO_FATAL_FAILURE(FillToTheBusyMark(server, options, "127.0.9.", kept));
  RawClient started(server.Port(), "127.0.10.1");
  ASSERT_TRUE(started.Send("GET /ping HTTP/1.1\r\n"));
  RawClient silent(server.Port(), "127.0.10.2");
  // Each newcomer displaces the oldest connection listed as headless: the
  // started one first, then the silent one.
  for (int i = 0; i < 3; ++i) {
    RawClient newcomer(server.Port(), "127.0.11." + std::to_string(1 + i));
    ASSERT_TRUE(newcomer.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_NE(newcomer.ReadUntil("pong", 10s).find("pong"), std::string::npos);
  }
  EXPECT_TRUE(silent.WaitClosed(10s));
  EXPECT_EQ(silent.Received().rfind("HTTP/1.1 503", 0), 0u) << silent.Received();
  ASSERT_TRUE(started.Send("Host: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(started.ReadUntil("pong", 10s).find("HTTP/1.1 200"), std::string::npos)
      << started.Received();
}

// Sent: with the busy mark filled by kept-alive connections, a first head
// 250 ms after the connection (an honest client whose first segment was
// lost), while newcomers arrive. Used to happen: a newcomer displaced any
// connection whose head had not come after 50 ms, so such a client never got
// in. Must happen: it is answered.
TEST(HttpServerHostile, AFirstHeadALostSegmentLateIsServedAtTheBusyMark) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  HttpServerOptions options;
  options.maxConnections = 80;
  TestServer server(app, options);
  std::vector<std::unique_ptr<RawClient>> kept;
  ASSERT_NO_FATAL_FAILURE(FillToTheBusyMark(server, options, "127.0.6.", kept));
  RawClient late(server.Port(), "127.0.7.1");
  const auto connected = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> newcomers;
  // Newcomers come while the late client's head is still on its way; each
  // waits for its answer, so the server has seen it arrive.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(50ms);  // the newcomers' pacing, not synchronisation
    newcomers.push_back(
        std::make_unique<RawClient>(server.Port(), "127.0.8." + std::to_string(1 + i)));
    ASSERT_TRUE(newcomers.back()->Send(kPing));
    ASSERT_NE(newcomers.back()->ReadUntil("pong", 10s).find("pong"), std::string::npos);
  }
  std::this_thread::sleep_until(connected + 250ms);  // the lost segment's resend
  ASSERT_TRUE(late.Send("GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(late.ReadUntil("pong", 10s).find("pong"), std::string::npos) << late.Received();
}

// An IPv6 connection from ::1 to a server listening there.
int ConnectV6Loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  // A server that keeps a connection it should have closed fails the test, not hangs it.
  const timeval wait{10, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server counts IPv6 callers by their network too: the cap of ::1's
// /64 holds, and the connection over it is told 503 and closed.
TEST(HttpServerHostile, TheSourceCapHoldsOverIPv6) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  HttpServerOptions options;
  options.endpoints.push_back({"::1", 0, false});
  options.maxConnectionsPerAddress = 3;
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(app, options);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(ConnectV6Loopback(server->Port()));
    ASSERT_GE(held.back(), 0);
  }
  const int extra = ConnectV6Loopback(server->Port());
  ASSERT_GE(extra, 0);
  std::string refusal;
  char chunk[512];
  for (ssize_t n = 0; (n = ::recv(extra, chunk, sizeof chunk, 0)) > 0;)
    refusal.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(refusal.rfind("HTTP/1.1 503", 0), 0u) << "the connection over the cap: " << refusal;
  EXPECT_NE(refusal.find("Retry-After: 1\r\n"), std::string::npos) << refusal;
  ::close(extra);
  ::close(held.front());
  bool answered = false;
  // The closed connection's room comes back once the server has seen it go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    const int fd = ConnectV6Loopback(server->Port());
    ASSERT_GE(fd, 0);
    ::send(fd, kPing, std::char_traits<char>::length(kPing), MSG_NOSIGNAL);
    char reply[256] = {};
    const auto n = ::recv(fd, reply, sizeof reply - 1, 0);
    answered = n > 0 && std::string(reply).find("pong") != std::string::npos;
    ::close(fd);
    if (!answered) std::this_thread::sleep_for(5ms);  // polling with a deadline
  }
  EXPECT_TRUE(answered);
  for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
}

}  // namespace
}  // namespace platform::http
