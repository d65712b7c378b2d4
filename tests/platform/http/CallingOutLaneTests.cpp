// Handlers that wait on another host run on a lane of their own, bounded
// apart from the pool of the handlers that wait only on this server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "RawClient.h"
#include "TestServer.h"
#include "support/WaitFor.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

constexpr const char* kCallOut = "GET /out HTTP/1.1\r\nHost: x\r\n\r\n";

// Used to happen: a handler that waits on another host (a sign-in's token
// exchange) ran on the waiting-handler pool, so that while such handlers
// held it every route that waits only on this server queued behind the other
// host. Must happen: with every thread and queue place of the lane held, a
// route on the waiting pool is answered at once, again and again (more often
// than that pool has threads and queue places), and one more call out is
// refused busy with Retry-After instead of waiting; once the other host
// answers, the held calls are answered.
TEST(CallingOutLane, HeldCallsHoldNoneOfTheWaitingHandlersAndAFullLaneIsRefusedBusy) {
  Application app;
  std::promise<void> open;
  std::shared_future<void> release = open.get_future().share();
  std::atomic<int> arrived{0};
  app.Routes()
      .Map("GET", "/out",
           [&](Request&) {
             ++arrived;
             release.wait_for(30s);
             return Response::Status(204);
           })
      .CallsOut();
  app.Routes().Map("GET", "/wait", [](Request&) { return Response::Status(200); }).MayWait();
  HttpServerOptions options;
  options.waitingHandlerThreads = 1;
  options.maxQueuedHandlers = 1;
  options.callingOutHandlerThreads = 2;
  options.maxQueuedCallingOutHandlers = 1;
  TestServer server(app, options);

  std::vector<std::unique_ptr<RawClient>> held;
  // One at a time: a call posted before a free thread took the one before
  // it would find that one still in the queue's only place.
  for (int i = 1; i <= 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(held.back()->Send(kCallOut));
    ASSERT_TRUE(test_support::WaitFor([&] { return arrived.load() == i; })) << arrived.load();
  }
  held.push_back(std::make_unique<RawClient>(server.Port()));
  ASSERT_TRUE(held.back()->Send(kCallOut));

  HttpClient client;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(client.Get(server.Url("/wait")).status, 200) << i;

  // The queued call may not have been taken in yet; a probe then takes its
  // place in the queue, and the next one is refused.
  std::string refusal;
  for (int probe = 0; probe < 2 && refusal.empty(); ++probe) {
    auto prober = std::make_unique<RawClient>(server.Port());
    ASSERT_TRUE(prober->Send(kCallOut));
    refusal = prober->ReadUntil("\r\n\r\n", 3s);
    if (refusal.empty()) held.push_back(std::move(prober));
  }
  EXPECT_EQ(refusal.rfind("HTTP/1.1 503", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("Retry-After: 1\r\n"), std::string::npos) << refusal;
  EXPECT_EQ(arrived.load(), 2) << "a call ran beyond the lane's threads";

  open.set_value();
  for (auto& call : held) {
    const auto answer = call->ReadUntil("\r\n\r\n", 10s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << answer;
  }
}

}  // namespace
}  // namespace platform::http
