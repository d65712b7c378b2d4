// Answers a handler gives after it returned (Response::Later): the connection waits for them
// without a thread, and they go out dressed like any other answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "RawClient.h"
#include "TestServer.h"
#include "platform/http/Cookies.h"
#include "platform/http/LaterResponse.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

// The answers the routes promised, for the test to give.
class Promised {
 public:
  Response Promise() {
    auto later = std::make_shared<LaterResponse>();
    std::lock_guard lock(mutex_);
    pending_.push_back(std::make_shared<LaterAnswer>(later));
    return Response::Later(std::move(later));
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  std::shared_ptr<LaterAnswer> Take(std::size_t i) {
    std::lock_guard lock(mutex_);
    return pending_.at(i);
  }
  // The giver lets the answer go ungiven.
  void Drop(std::size_t i) {
    std::shared_ptr<LaterAnswer> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = std::exchange(pending_.at(i), nullptr);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<LaterAnswer>> pending_;
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The server's one waiting-handler thread takes four requests whose answers are promised,
// one with a body; a fifth request is answered meanwhile. The answers are then given from
// another thread in reverse order: each goes to its own connection with the header a
// middleware added on the way out and the request's cookie, and each connection then serves
// its next request.
TEST(LaterResponse, AnswersGivenLaterHoldNoThreadAndGoOutDressed) {
  Promised promised;
  Application app;
  app.Use([](Request& request, const Next& next) {
    request.OnResponse([](Response& response) {
      SetCookie cookie;
      cookie.name = "seen";
      cookie.value = "1";
      response.AppendCookie(cookie);
    });
    auto response = next(request);
    response.headers.Set("X-Way-Out", "1");
    return response;
  });
  app.Routes().Map("GET", "/later", [&](Request&) { return promised.Promise(); }).MayWait();
  app.Routes()
      .Map("POST", "/later", [&](Request&) { return promised.Promise(); })
      .Accepts({"Body", false})
      .MayWait();
  app.Routes().Map("GET", "/now", [](Request&) { return Response::Text(200, "now"); }).MayWait();
  HttpServerOptions options;
  options.waitingHandlerThreads = 1;
  TestServer server(app, options);

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    const std::string request =
        i == 3 ? "POST /later HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Content-Length: 2\r\n\r\n{}"
               : "GET /later HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(clients.back()->Send(request));
    ASSERT_TRUE(WaitUntil([&] { return promised.Count() == static_cast<std::size_t>(i + 1); }))
        << i;
  }
  RawClient now(server.Port());
  ASSERT_TRUE(now.Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(now.ReadUntil("now", 20s).find("200 OK"), std::string::npos) << now.Received();
  for (const auto& client : clients) EXPECT_EQ(client->Unread(), 0u);

  std::thread giver([&] {
    for (int i = 3; i >= 0; --i)
      promised.Take(i)->Give(Response::Text(201, "answer " + std::to_string(i)));
  });
  giver.join();
  for (int i = 0; i < 4; ++i) {
    const auto answer = clients[i]->ReadUntil("answer " + std::to_string(i), 20s);
    EXPECT_NE(answer.find("HTTP/1.1 201"), std::string::npos) << answer;
    EXPECT_NE(answer.find("X-Way-Out: 1"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Set-Cookie: seen=1"), std::string::npos) << answer;
    ASSERT_TRUE(clients[i]->Send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(clients[i]->ReadUntil("\r\n\r\nnow", 20s).find("\r\n\r\nnow"), std::string::npos)
        << clients[i]->Received();
  }
}

// An answer its giver drops ungiven is answered 500; one given after the server stopped goes
// nowhere, and the connection it was for is gone with the server.
TEST(LaterResponse, AnswersThatAreLostOrComeAfterTheStopAreSafe) {
  Promised promised;
  Application app;
  app.Routes().Map("GET", "/later", [&](Request&) { return promised.Promise(); }).MayWait();
  auto server = std::make_unique<TestServer>(app);

  RawClient dropped(server->Port());
  ASSERT_TRUE(dropped.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return promised.Count() == 1; }));
  RawClient stopped(server->Port());
  ASSERT_TRUE(stopped.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return promised.Count() == 2; }));

  promised.Drop(0);
  EXPECT_NE(dropped.ReadUntil("\r\n\r\n", 20s).find("HTTP/1.1 500"), std::string::npos)
      << dropped.Received();

  server->Server().Stop();
  promised.Take(1)->Give(Response::Text(200, "too late"));
  EXPECT_TRUE(stopped.WaitClosed(20s));
  EXPECT_EQ(stopped.Received().find("too late"), std::string::npos) << stopped.Received();
}

}  // namespace
}  // namespace platform::http
