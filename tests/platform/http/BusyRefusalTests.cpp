// Requests refused because every waiting handler is busy and the queue is
// full: what the caller is told, and what the log gets.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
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

}  // namespace
}  // namespace platform::http
