// Requests refused because the server is busy (every waiting handler busy
// and the queue full, the bodies' memory, the streams, a connection cap):
// what the caller is told, and what the log gets.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RawClient.h"
#include "TestServer.h"
#include "platform/logging/CaptureSink.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

constexpr int kRefused = 20;
constexpr const char* kBusyLine = "Refused {Method} {Path}: every handler is busy";

// One handler held on the pool and one queued behind it: every further
// request to the route is refused at once.
struct FullPool {
  explicit FullPool(HttpServerOptions options) {
    app.Routes()
        .Map("GET", "/wait",
             [this](Request&) {
               if (!arrivedOnce.exchange(true)) arrived.set_value();
               release.wait_for(30s);
               return Response::Status(204);
             })
        .MayWait();
    options.waitingHandlerThreads = 1;
    options.maxQueuedHandlers = 1;
    server = std::make_unique<TestServer>(app, options);
    held = std::make_unique<RawClient>(server->Port());
    EXPECT_TRUE(held->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
    queued = std::make_unique<RawClient>(server->Port());
    EXPECT_TRUE(queued->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ~FullPool() { open.set_value(); }

  // The first refusal: the queued request may not have been taken in yet,
  // and then the first probe takes its place in the queue (and stays there).
  std::string FirstRefusal() {
    for (int probe = 0; probe < 2; ++probe) {
      auto client = std::make_unique<RawClient>(server->Port());
      EXPECT_TRUE(client->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
      const auto answer = client->ReadUntil("\r\n\r\n", 3s);
      if (!answer.empty()) return answer;
      probes.push_back(std::move(client));
    }
    return {};
  }

  // The whole answer to one more request for the route.
  std::string Refusal() const {
    RawClient client(server->Port());
    EXPECT_TRUE(client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    client.WaitClosed(10s);
    return client.Received();
  }

  Application app;
  std::atomic<bool> arrivedOnce{false};
  std::promise<void> arrived;
  std::promise<void> open;
  std::shared_future<void> release = open.get_future().share();
  std::unique_ptr<TestServer> server;
  std::unique_ptr<RawClient> held;
  std::unique_ptr<RawClient> queued;
  std::vector<std::unique_ptr<RawClient>> probes;
};

// Used to happen: a bare 503 without "Retry-After", and one Warning per
// refusal, so a burst of refusals wrote a burst of lines to the console and
// to every live-log subscriber. Must happen: 503 with "Retry-After", and one
// line for the whole burst.
TEST(BusyRefusal, TellsWhenToRetryAndLogsOneLineForABurst) {
  platform::logging::ScopedCapture capture;
  FullPool pool({});
  const std::string first = pool.FirstRefusal();
  ASSERT_EQ(first.rfind("HTTP/1.1 503", 0), 0u) << first;
  for (int i = 1; i < kRefused; ++i) {
    const auto answer = pool.Refusal();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  }
  EXPECT_EQ(capture->WithTemplate(kBusyLine).size(), 1u);
}

// The refusal carries the body the application gives it; the server adds
// "Retry-After" when the application did not.
TEST(BusyRefusal, UsesTheApplicationsBusyAnswer) {
  HttpServerOptions options;
  options.busyResponse = [] { return Response::Json(503, R"({"Code":"Server.Busy"})"); };
  FullPool pool(options);
  ASSERT_EQ(pool.FirstRefusal().rfind("HTTP/1.1 503", 0), 0u);
  const std::string answer = pool.Refusal();
  ASSERT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"({"Code":"Server.Busy"})"), std::string::npos) << answer;
}

// A stream that stays open until its connection ends.
class OpenStream final : public IPushSource {
 public:
  void Start(std::function<void()>) override {}
  Status Pull(std::string&, std::size_t) override { return Status::Open; }
  void Stop() override {}
};

constexpr const char* kBusyBody = R"({"Code":"Server.Busy"})";

// Sent: three requests each refused for one kind of busy server. Used to
// happen: a body past the memory of all bodies and a stream past the cap got
// a bare 503 (the stream's refusal logged once each), and a connection past
// its address's cap was closed unanswered; then connections refused at a cap
// were told 503 but never logged. Must happen: each is told 503 with
// "Retry-After" and the application's busy body, and each kind writes one
// line for the three.
TEST(BusyRefusal, EveryBusyRefusalSaysWhenToRetry) {
  struct Case {
    const char* name;
    std::function<void(HttpServerOptions&)> configure;
    // Holds what makes the server busy, for the life of the case.
    std::function<std::shared_ptr<void>(std::uint16_t port)> fill;
    std::string request;
    std::optional<std::string> line;
  };
  const std::string bigBody(40 * 1024, 'b');
  // A connection from `source` that was answered and stays open.
  const auto holdAnswered = [](const char* source) {
    return [source](std::uint16_t port) {
      auto held = std::make_shared<RawClient>(port, source);
      EXPECT_TRUE(held->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_NE(held->ReadUntil("pong", 10s).find("pong"), std::string::npos);
      return std::static_pointer_cast<void>(held);
    };
  };
  const Case cases[] = {
      {"the bodies' memory",
       [](HttpServerOptions& o) { o.maxBufferedBodyBytesInFlight = 16 * 1024; },
       [](std::uint16_t) { return std::shared_ptr<void>(); },
       "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bigBody.size()) +
           "\r\n\r\n" + bigBody,
       "Refused the body of {Method} {Path} from {IpAddress}: the bodies in memory are at their "
       "limit ({Refused} more refused since the last report)"},
      {"the streams", [](HttpServerOptions& o) { o.maxStreams = 1; },
       [](std::uint16_t port) {
         auto held = std::make_shared<RawClient>(port);
         EXPECT_TRUE(held->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
         EXPECT_EQ(held->ReadUntil("\r\n\r\n", 10s).rfind("HTTP/1.1 200", 0), 0u);
         return std::static_pointer_cast<void>(held);
       },
       "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n",
       "Refused a streamed response: {Streams} streams are open ({Refused} more refused since the "
       "last report)"},
      {"the address's connections", [](HttpServerOptions& o) { o.maxConnectionsPerAddress = 1; },
       holdAnswered("127.0.5.1"), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "Refused a connection from {Address}: its source holds {Connections} connections "
       "({Refused} more refused since the last report)"},
      {"the server's connections", [](HttpServerOptions& o) { o.maxConnections = 1; },
       holdAnswered("127.0.5.2"), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "Refused a connection from {Address}: {Connections} connections are open ({Refused} more "
       "refused since the last report)"},
      {"the address's incomplete heads",
       // Busy from the first connection on, where the bound holds.
       [](HttpServerOptions& o) {
         o.maxConnections = 2;
         o.maxIncompleteHeadsPerAddress = 1;
       },
       [](std::uint16_t port) {
         auto held = std::make_shared<RawClient>(port, "127.0.5.1");
         EXPECT_TRUE(held->Send("GET /ping HTTP/1.1\r\n"));
         return std::static_pointer_cast<void>(held);
       },
       "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
       "Refused a connection from {Address}: its source holds {Connections} connections without "
       "a whole request head ({Refused} more refused since the last report)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::logging::ScopedCapture capture;
    Application app;
    app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
    app.Routes()
        .Map("POST", "/body", [](Request& r) { return Response::Text(200, r.body); })
        .ReadsBody();
    app.Routes().Map("GET", "/stream", [](Request&) {
      return Response::Push(200, "text/plain", std::make_shared<OpenStream>());
    });
    HttpServerOptions options;
    options.busyResponse = [] { return Response::Json(503, kBusyBody); };
    c.configure(options);
    TestServer server(app, options);
    const auto held = c.fill(server.Port());
    for (int i = 0; i < 3; ++i) {
      RawClient client(server.Port(), "127.0.5.1");
      client.Send(c.request);
      client.WaitClosed(10s);
      const auto answer = client.Received();
      EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
      EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find(kBusyBody), std::string::npos) << answer;
    }
    if (c.line) {
      EXPECT_EQ(capture->WithTemplate(*c.line).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace platform::http
