// Connections whose first request head never finishes, at the connection cap:
// the listing of incomplete heads and the server that displaces them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "RawClient.h"
#include "TestServer.h"
#include "platform/http/HeadlessConnections.h"
#include "platform/logging/CaptureSink.h"

namespace platform::http::held_heads {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;
using Clock = HeadlessConnections::Clock;

constexpr const char* kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kPartialHead = "GET /ping HTTP/1.1\r\nHost: x\r\n";

// Which connection each displacement reached, in order.
struct Displaced {
  std::vector<std::string> names;
  std::function<void(bool)> Of(std::string name) {
    return [this, name](bool started) { names.push_back(name + (started ? "+" : "")); };
  }
};

// Sent: silent connections and started heads, listed in turn, displaced below
// and at the cap. Must happen: below the cap only silent ones go, at the cap
// started heads go first, each list oldest first and only past its wait; a
// source holds at most its bound, and gets room back as its entries go.
TEST(HeadlessConnections, AtTheCapStartedHeadsGoFirstOldestFirst) {
  HeadlessConnections list(2);
  Displaced displaced;
  const auto t0 = Clock::now();
  const auto a = list.Add(t0, "s1", displaced.Of("a"));
  const auto b = list.Add(t0 + 1ms, "s2", displaced.Of("b"));
  ASSERT_NE(list.Add(t0 + 2ms, "s2", displaced.Of("c")), 0u);
  EXPECT_EQ(list.Add(t0 + 3ms, "s2", displaced.Of("over")), 0u) << "past the source's bound";
  const auto d = list.Add(t0 + 4ms, "s3", displaced.Of("d"));
  ASSERT_NE(a, 0u);
  list.MarkStarted(b);
  list.MarkStarted(d);
  EXPECT_EQ(list.Started(), 2u);
  // Below the cap: the oldest silent one, once it has waited.
  EXPECT_FALSE(list.DisplaceOldest(t0 + 5ms, 10ms));
  EXPECT_TRUE(list.DisplaceOldest(t0 + 10ms, 10ms));
  // At the cap: the started heads in the order they connected, then silent ones past their wait.
  EXPECT_TRUE(list.DisplaceAtCap(t0 + 10ms, 0ms, 50ms));
  EXPECT_TRUE(list.DisplaceAtCap(t0 + 10ms, 0ms, 50ms));
  EXPECT_FALSE(list.DisplaceAtCap(t0 + 10ms, 0ms, 50ms));
  EXPECT_TRUE(list.DisplaceAtCap(t0 + 60ms, 0ms, 50ms));
  EXPECT_EQ(displaced.names, (std::vector<std::string>{"a", "b+", "d+", "c"}));
  EXPECT_EQ(list.Size(), 0u);
  // The source's room came back; a removed entry is not displaced.
  const auto e = list.Add(t0, "s2", displaced.Of("e"));
  ASSERT_NE(list.Add(t0, "s2", displaced.Of("f")), 0u);
  list.Remove(e);
  list.Remove(e);
  list.Remove(0);
  EXPECT_TRUE(list.DisplaceAtCap(t0 + 1s, 0ms, 0ms));
  EXPECT_EQ(displaced.names.back(), "f");
  list.MarkStarted(a);  // displaced already: nothing happens
  EXPECT_EQ(list.Size(), 0u);
}

// The server with its cap filled by answered kept-alive connections up to the
// busy mark and by started heads that never finish above it.
struct HeldHeads {
  explicit HeldHeads(HttpServerOptions options) {
    app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
    app.Routes().Map("GET", "/again", [](Request&) { return Response::Text(200, "again"); });
    server = std::make_unique<TestServer>(app, options);
    const std::size_t busyMark = options.maxConnections * kBusyConnectionsPercent / 100;
    for (std::size_t i = 0; i < busyMark; ++i) {
      kept.push_back(
          std::make_unique<RawClient>(server->Port(), "127.0.12." + std::to_string(1 + i)));
      EXPECT_TRUE(kept.back()->Send(kPing));
      EXPECT_NE(kept.back()->ReadUntil("pong", 10s).find("pong"), std::string::npos);
    }
    for (std::size_t i = busyMark; i < options.maxConnections; ++i) {
      held.push_back(
          std::make_unique<RawClient>(server->Port(), "127.0.13." + std::to_string(1 + i)));
      EXPECT_TRUE(held.back()->Send(kPartialHead));
    }
  }
  // A whole request on a new connection, kept alive once answered so that
  // the cap stays full; sent again (on a new one) while it is refused, until
  // `deadline`: the server may not have read the held heads' first bytes
  // yet. What the last try got.
  std::string Newcomer(const std::string& source, Clock::time_point deadline) {
    std::string answer;
    do {
      auto client = std::make_unique<RawClient>(server->Port(), source);
      client->Send(kPing);
      answer = client->ReadUntil("pong", 10s);
      if (answer.rfind("HTTP/1.1 200", 0) == 0) {
        kept.push_back(std::move(client));
        break;
      }
    } while (Clock::now() < deadline);
    return answer;
  }

  Application app;
  std::unique_ptr<TestServer> server;
  std::vector<std::unique_ptr<RawClient>> kept;
  std::vector<std::unique_ptr<RawClient>> held;
};

// Sent: at the cap, with the connections above the busy mark holding heads
// they never finish, whole requests on new connections. Used to happen: a
// connection whose first bytes had come was never displaced, so every
// newcomer was refused 503 until the busy first-head timeout let one go.
// Must happen: each newcomer takes the place of the oldest incomplete head,
// which is told 503 with Retry-After (one line logged for them); the
// kept-alive connections keep being served.
TEST(HttpServerHostile, AtTheCapANewcomerTakesThePlaceOfTheOldestIncompleteHead) {
  platform::logging::ScopedCapture capture;
  HttpServerOptions options;
  options.maxConnections = 20;
  // Only a newcomer at the cap lets one go here, and never a silent one.
  options.busyFirstHeadTimeout = 600s;
  options.headersTimeout = 600s;
  options.displaceHeadlessAtCapAfter = 600s;
  HeldHeads load(options);
  ASSERT_EQ(load.held.size(), 5u);
  const auto deadline = Clock::now() + 20s;
  const auto first = load.Newcomer("127.0.14.1", deadline);
  EXPECT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
  EXPECT_TRUE(load.held.front()->WaitClosed(10s));
  EXPECT_EQ(load.held.front()->Received().rfind("HTTP/1.1 503", 0), 0u);
  EXPECT_NE(load.held.front()->Received().find("Retry-After: 1\r\n"), std::string::npos);
  // Four more: the other held heads go, oldest first.
  for (int i = 0; i < 4; ++i) {
    const auto answer = load.Newcomer("127.0.14." + std::to_string(2 + i), deadline);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_TRUE(load.held[1 + i]->WaitClosed(10s)) << i;
  }
  // The kept-alive connections, the newcomers among them, keep being served.
  for (auto& client : load.kept) {
    ASSERT_TRUE(client->Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(client->ReadUntil("again", 10s).find("again"), std::string::npos);
  }
  EXPECT_EQ(capture
                ->WithTemplate("Refused a connection from {Address}: its request head was "
                               "incomplete after {Waited} ms when a newcomer came at the "
                               "connection cap ({Refused} more refused since the last report)")
                .size(),
            1u);
}

// Sent: at the busy mark, a head begun and never finished. Used to happen:
// it was told 503 after the busy first-head timeout, with no line logged.
// Must happen: the same answer, and a line.
TEST(HttpServerHostile, ALateFirstHeadWhileBusyIsRefusedAndLogged) {
  platform::logging::ScopedCapture capture;
  HttpServerOptions options;
  options.maxConnections = 8;
  options.busyFirstHeadTimeout = 100ms;
  options.displaceHeadlessAfter = 50ms;
  HeldHeads load(options);
  for (auto& client : load.held) {
    EXPECT_TRUE(client->WaitClosed(10s));
    EXPECT_EQ(client->Received().rfind("HTTP/1.1 503", 0), 0u) << client->Received();
  }
  EXPECT_EQ(capture
                ->WithTemplate("Refused a connection from {Address}: no whole request head within "
                               "{Waited} ms while the server is busy ({Refused} more refused "
                               "since the last report)")
                .size(),
            1u);
}

}  // namespace
}  // namespace platform::http::held_heads
