// The server under callers that try to pin its memory, threads and
// connections: each case says what is sent, what used to happen and what
// must happen now.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "RawClient.h"
#include "TestServer.h"
#include "platform/http/BodyConsumer.h"
#include "platform/http/CookieAuthentication.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;

constexpr std::size_t kMiB = 1024 * 1024;

// A one-shot gate the handlers wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return open_; });
  }
  void Arrive() {
    std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

std::string Head(const std::string& method, const std::string& path, std::size_t length,
                 const std::string& extra = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
         "\r\n" + extra + "\r\n";
}

// `times` requests for /ping, each on a connection of its own, all answered.
void ExpectPingAnswers(std::uint16_t port, int times) {
  for (int i = 0; i < times; ++i) {
    RawClient ping(port);
    ASSERT_TRUE(ping.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(ping.ReadUntil("pong", 10s).find("pong"), std::string::npos);
  }
}

// Refuses every request without "Authorization: ok", as authentication does.
Middleware RequireKey() {
  return [](Request& request, const Next& next) {
    if (request.Header("Authorization") != "ok") return Response::Status(401);
    return next(request);
  };
}

// Takes a body piece by piece and counts it.
class CountingBody final : public IBodyConsumer {
 public:
  CountingBody(std::atomic<std::size_t>& total, std::atomic<std::size_t>& largest)
      : total_(total), largest_(largest) {}
  bool TakesPieces() const override { return true; }
  void Consume(std::span<const char> piece) override {
    total_ += piece.size();
    largest_ = std::max(largest_.load(), piece.size());
  }
  Response Finish(std::string) override { return Response::Status(204); }

 private:
  std::atomic<std::size_t>& total_;
  std::atomic<std::size_t>& largest_;
};

// POST /upload reads its whole body and answers with the body's length.
void MapUploadAnsweringItsLength(Application& app) {
  app.Routes()
      .Map("POST", "/upload",
           [](Request& r) { return Response::Text(200, std::to_string(r.body.size())); })
      .ReadsBody();
}

// Sent: PUT heads announcing a 29 MB body, without credentials, then the
// first 64 KB. Used to happen: the server read each whole body into memory
// before routing (20 such callers took it past 500 MB) and answered 401 only
// then. Must happen: 401 after the head alone, nothing of the body buffered;
// a caller with credentials gets its body streamed to the handler in chunks.
TEST(HttpServerHostile, BodiesAreReadOnlyAfterAuthorizationAndOnlyByRoutesThatTakeOne) {
  std::atomic<std::size_t> streamed{0};
  std::atomic<std::size_t> largestRead{0};
  std::atomic<int> handlerRuns{0};
  Application app;
  app.Use(RequireKey());
  app.Routes()
      .Map("PUT", "/save",
           [&](Request&) {
             ++handlerRuns;
             return Response::AwaitBody(std::make_shared<CountingBody>(streamed, largestRead));
           })
      .StreamsBody(30'000'000);
  app.Routes()
      .Map("POST", "/json", [](Request& r) { return Response::Text(200, r.body); })
      .Accepts({"Thing", false});
  TestServer server(app);

  std::vector<std::unique_ptr<RawClient>> anonymous;
  for (int i = 0; i < 10; ++i) {
    auto client = std::make_unique<RawClient>(server.Port());
    ASSERT_TRUE(client->Send(Head("PUT", "/save", 29'000'000) + std::string(64 * 1024, 'x')));
    anonymous.push_back(std::move(client));
  }
  for (auto& client : anonymous) {
    EXPECT_EQ(client->ReadUntil("\r\n\r\n", 10s).rfind("HTTP/1.1 401", 0), 0u);
    EXPECT_TRUE(client->WaitClosed(10s));
  }
  EXPECT_EQ(handlerRuns.load(), 0);

  // A JSON route refuses a body over its own limit before reading it.
  RawClient tooBig(server.Port());
  ASSERT_TRUE(tooBig.Send(Head("POST", "/json", 2 * kMiB,
                               "Authorization: ok\r\n"
                               "Content-Type: application/json\r\n")));
  EXPECT_EQ(tooBig.ReadUntil("\r\n\r\n", 10s).rfind("HTTP/1.1 413", 0), 0u);

  // With credentials the upload streams through in chunks.
  const std::size_t size = 3 * kMiB + 17;
  RawClient upload(server.Port());
  ASSERT_TRUE(upload.Send(Head("PUT", "/save", size, "Authorization: ok\r\n")));
  ASSERT_TRUE(upload.Send(std::string(size, 'y')));
  EXPECT_EQ(upload.ReadUntil("\r\n\r\n", 20s).rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_EQ(streamed.load(), size);
  EXPECT_LE(largestRead.load(), 64u * 1024);
}

// Sent: two buffered bodies at once while the first handler holds its body.
// Must happen: the second, which would pass the process-wide budget for
// bodies in memory, gets 503; the first completes.
TEST(HttpServerHostile, BufferedBodiesShareOneBudget) {
  Gate gate;
  Application app;
  app.Routes()
      .Map("POST", "/hold",
           [&](Request& r) {
             gate.Arrive();
             gate.Wait();
             return Response::Text(200, std::to_string(r.body.size()));
           })
      .ReadsBody();
  HttpServerOptions options;
  options.maxBufferedBodyBytesInFlight = 100 * 1024;
  TestServer server(app, options);
  RawClient first(server.Port());
  ASSERT_TRUE(first.Send(Head("POST", "/hold", 80 * 1024) + std::string(80 * 1024, 'a')));
  ASSERT_TRUE(gate.WaitArrived(1));
  RawClient second(server.Port());
  ASSERT_TRUE(second.Send(Head("POST", "/hold", 80 * 1024) + std::string(80 * 1024, 'b')));
  EXPECT_EQ(second.ReadUntil("\r\n\r\n", 10s).rfind("HTTP/1.1 503", 0), 0u);
  gate.Open();
  EXPECT_NE(first.ReadUntil("81920", 10s).find("81920"), std::string::npos);
}

// Sent: a body that stops after a few bytes. Used to happen: nothing for 120 s,
// then the connection was dropped without an answer (and an honest upload
// slower than 30 MB per 120 s was cut the same way). Must happen: 408 once
// the rate falls under the minimum after the grace period; a body that keeps
// the rate is read to its end however long it takes.
TEST(HttpServerHostile, SlowBodiesMustKeepAMinimumRate) {
  Application app;
  MapUploadAnsweringItsLength(app);
  HttpServerOptions options;
  options.minBodyBytesPerSecond = 1000;
  options.bodyGracePeriod = 1s;
  TestServer server(app, options);

  RawClient stalled(server.Port());
  ASSERT_TRUE(stalled.Send(Head("POST", "/upload", 100'000) + "only this"));
  EXPECT_EQ(stalled.ReadUntil("\r\n\r\n", 10s).rfind("HTTP/1.1 408", 0), 0u);
  EXPECT_TRUE(stalled.WaitClosed(10s));

  // About 8 KB/s, eight times the minimum, for longer than the grace period.
  RawClient steady(server.Port());
  const std::size_t total = 12'000;
  ASSERT_TRUE(steady.Send(Head("POST", "/upload", total)));
  for (std::size_t sent = 0; sent < total; sent += 400) {
    ASSERT_TRUE(steady.Send(std::string(400, 's')));
    std::this_thread::sleep_for(50ms);  // pacing of the load, not synchronisation
  }
  EXPECT_NE(steady.ReadUntil("12000", 10s).find("HTTP/1.1 200"), std::string::npos);
}

// Sent: a body whose first part came at once, far ahead of the minimum
// rate, then nothing. Used to happen: the rate was owed only on the bytes
// already read, so such a body could stall for minutes (about 73 for a
// megabyte), renewably, holding its memory. Must happen: 408 once it has made
// no progress for the stall timeout.
TEST(HttpServerHostile, ABodyThatStopsIsTimedOutWhateverItSentBefore) {
  Application app;
  MapUploadAnsweringItsLength(app);
  HttpServerOptions options;
  options.bodyStallTimeout = 300ms;
  TestServer server(app, options);
  RawClient stalled(server.Port());
  ASSERT_TRUE(stalled.Send(Head("POST", "/upload", 200'000) + std::string(100'000, 'x')));
  EXPECT_EQ(stalled.ReadUntil("\r\n\r\n", 10s).rfind("HTTP/1.1 408", 0), 0u) << stalled.Received();
}

// Authenticated when the request names a user.
Response SignInByHeader(Request& request, const Next& next) {
  if (request.Header("X-User")) {
    request.user = ClaimsPrincipal(ClaimsIdentity("Test", {{"sub", "someone"}}));
  }
  return next(request);
}

// Sent: anonymous bodies held part-way that fill the anonymous share of the
// bodies' memory, then a signed-in request's body and a small anonymous one.
// Used to happen: all bodies shared one budget, so the held anonymous ones
// left nothing for the signed-in caller (503). Must happen: the anonymous
// body past its share is refused, and the signed-in one and the small
// anonymous one (the owner's setup PIN) are served while the others wait.
TEST(HttpServerHostile, HeldAnonymousBodiesLeaveRoomForSignedInAndSmallOnes) {
  Application app;
  app.Use(SignInByHeader);
  app.Routes()
      .Map("POST", "/body",
           [](Request& r) { return Response::Text(200, "got " + std::to_string(r.body.size())); })
      .ReadsBody();
  HttpServerOptions options;
  options.maxBufferedBodyBytesInFlight = 256 * 1024;
  options.maxAnonymousBufferedBodyBytesInFlight = 128 * 1024;
  TestServer server(app, options);
  // Two of them fit in the anonymous share, the third does not.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(held.back()->Send(Head("POST", "/body", 200'000) + std::string(60'000, 'h')));
  }
  std::size_t refused = held.size();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (refused == held.size() && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < held.size() && refused == held.size(); ++i) {
      if (!held[i]->ReadUntil("\r\n\r\n", 20ms).empty()) refused = i;
    }
  }
  ASSERT_LT(refused, held.size()) << "no anonymous body was refused past its share";
  EXPECT_EQ(held[refused]->Received().rfind("HTTP/1.1 503", 0), 0u) << held[refused]->Received();

  RawClient signedIn(server.Port());
  ASSERT_TRUE(signedIn.Send(Head("POST", "/body", 120'000, "X-User: someone\r\n") +
                            std::string(120'000, 's')));
  EXPECT_NE(signedIn.ReadUntil("got 120000", 10s).find("HTTP/1.1 200"), std::string::npos)
      << signedIn.Received();
  RawClient small(server.Port());
  ASSERT_TRUE(small.Send(Head("POST", "/body", 20) + std::string(20, 'm')));
  EXPECT_NE(small.ReadUntil("got 20", 10s).find("HTTP/1.1 200"), std::string::npos)
      << small.Received();
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i != refused) {
      EXPECT_EQ(held[i]->Received(), "") << "a held body was answered";
    }
  }
}

// Sent: more requests to a waiting route than there are threads. Used to
// happen: handlers ran on the I/O threads, so six waiting requests held them
// all and /ping waited behind them. Must happen: /ping answers while they wait.
TEST(HttpServerHostile, WaitingHandlersDoNotHoldThePingThreads) {
  Gate gate;
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  app.Routes()
      .Map("GET", "/wait",
           [&](Request&) {
             gate.Arrive();
             gate.Wait();
             return Response::Status(204);
           })
      .MayWait();
  HttpServerOptions options;
  options.waitingHandlerThreads = 6;
  TestServer server(app, options);
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(waiting.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(gate.WaitArrived(6));
  ExpectPingAnswers(server.Port(), 5);
  gate.Open();
  for (auto& client : waiting)
    EXPECT_EQ(client->ReadUntil("\r\n\r\n", 10s).rfind("HTTP/1.1 204", 0), 0u);
}

// Sent: requests to a route that does not wait, each with a session cookie
// whose check is due (the check reads the database), more of them than there
// are I/O threads. Bodiless requests to such routes are answered on the I/O
// thread; were these too, the held checks would stop every connection on
// those threads. Must happen: the checks run on the waiting pool, all of them
// start, and /ping answers while they are held.
TEST(HttpServerHostile, ADueSessionCheckDoesNotHoldTheIoThreads) {
  Gate gate;
  CookieAuthenticationOptions options;
  options.scheme = "Cookies";
  options.cookieName = "session";
  options.onValidatePrincipal = [&](CookieValidateContext&) {
    gate.Arrive();
    gate.Wait();
  };
  options.validationMayWait = [](const AuthenticationTicket&, auto) { return true; };
  auto cookies = std::make_shared<CookieAuthenticationHandler>(
      options, std::make_shared<TicketProtector>(platform::crypto::NewAesKey(), "hostile-tests"));
  auto authentication = std::make_shared<AuthenticationService>();
  authentication->AddScheme("Cookies", cookies);
  authentication->SetDefaultScheme("Cookies");
  Application app;
  app.Use(AuthenticationMiddleware(authentication));
  app.WaitsWhen([authentication](Request& request, const Endpoint*) {
    return authentication->MayWait(request);
  });
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  TestServer server(app);

  Response signedIn;
  cookies->SignIn(Request{}, signedIn, ClaimsPrincipal(ClaimsIdentity("test", {{"sub", "a"}})));
  const std::string setCookie(signedIn.headers.Get("Set-Cookie").value_or(""));
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  constexpr int kHeld = 4;  // twice the test server's I/O threads
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(
        held.back()->Send("GET /ping HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\n\r\n"));
  }
  ASSERT_TRUE(gate.WaitArrived(kHeld));
  ExpectPingAnswers(server.Port(), 3);
  gate.Open();
  for (auto& client : held)
    EXPECT_NE(client->ReadUntil("pong", 10s).find("pong"), std::string::npos);
}

// Sent: idle connections that never send a request head. Used to happen: one
// address could take every connection and they were kept 30 s, so nobody
// else got in. Must happen: one address holds at most its share; near the cap
// idle connections are closed within a few seconds and /ping gets through.
TEST(HttpServerHostile, IdleConnectionsAreCappedPerAddressAndShedNearTheCap) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  HttpServerOptions options;
  options.maxConnections = 20;
  options.maxConnectionsPerAddress = 5;
  options.busyHeadersTimeout = 300ms;
  TestServer server(app, options);

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 5; ++i)
    idle.push_back(std::make_unique<RawClient>(server.Port(), "127.0.0.2"));
  RawClient oneTooMany(server.Port(), "127.0.0.2");
  EXPECT_TRUE(oneTooMany.WaitClosed(10s));
  EXPECT_EQ(oneTooMany.Received().rfind("HTTP/1.1 503", 0), 0u) << oneTooMany.Received();
  {
    RawClient ping(server.Port());
    ASSERT_TRUE(ping.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(ping.ReadUntil("pong", 10s).find("pong"), std::string::npos);
  }
  // Fill the server to its cap from three more addresses: from the busy mark
  // on, the connections that sent no head are let go.
  for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<RawClient>(server.Port(), address));
  }
  // Idle connections are let go until the server is below the busy mark: with all 20
  // accepted, at least 6 of them. Which go first depends on where each one's head timer
  // stands, so any may: under load the newest can go before the oldest.
  const std::size_t busyMark = options.maxConnections * kBusyConnectionsPercent / 100;
  const std::size_t mustClose = idle.size() - busyMark + 1;
  const auto closedByServer = [&] {
    std::size_t closed = 0;
    for (auto& client : idle) closed += client->WaitClosed(5ms) ? 1 : 0;
    return closed;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (closedByServer() < mustClose && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_GE(closedByServer(), mustClose);
  while (server.Server().OpenConnections() >= busyMark &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);  // polling a counter with a deadline
  EXPECT_LT(server.Server().OpenConnections(), busyMark);
  RawClient ping(server.Port());
  ASSERT_TRUE(ping.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(ping.ReadUntil("pong", 10s).find("pong"), std::string::npos);
}

// Sent: GETs of a 25 MB file by clients that never read. Used to happen: each
// response was held whole in memory (40 such clients: 1.38 GB). Must happen:
// each connection holds one bounded chunk; the file still arrives whole.
TEST(HttpServerHostile, FileDownloadsStreamFromDiskWithABoundedBuffer) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("http-download-" + std::to_string(::getpid()) + ".bin");
  constexpr std::size_t kSize = 25 * kMiB;
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(kMiB, '\0');
    for (std::size_t i = 0; i < kSize / kMiB; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j)
        block[j] = static_cast<char>((i * 7 + j) % 251);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  Application app;
  app.Routes().Map("GET", "/file", [&](Request&) {
    return Response::File(200, FileBody::Open(path), "application/octet-stream");
  });
  TestServer server(app);
  const std::size_t before = testing::ResidentBytes();
  std::vector<std::unique_ptr<RawClient>> unread;
  for (int i = 0; i < 20; ++i) {
    unread.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(unread.back()->Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Every download has started: the server has written into each socket.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (auto& client : unread) {
    while (client->Unread() < 64 * 1024 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);  // polling a kernel counter with a deadline
    EXPECT_GE(client->Unread(), 64u * 1024);
  }
  const std::size_t after = testing::ResidentBytes();
  EXPECT_LT(after, before + 32 * kMiB) << "grew by " << (after - before) / kMiB << " MB";

  RawClient reader(server.Port());
  ASSERT_TRUE(reader.Send("GET /file HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // 25 MB beside 20 held downloads take 17 s under AddressSanitizer on a quiet machine.
  reader.WaitClosed(90s);
  const auto reply = reader.Received();
  const auto bodyAt = reply.find("\r\n\r\n") + 4;
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(kSize)), std::string::npos);
  ASSERT_EQ(reply.size() - bodyAt, kSize);
  EXPECT_EQ(static_cast<unsigned char>(reply[bodyAt + 3 * kMiB + 5]), (3 * 7 + 5) % 251);
  unread.clear();
  std::filesystem::remove(path);
}

// Sent: 200 subscribers to pushed streams, half of which never read. Used to
// happen: one thread per stream. Must happen: no thread per stream, and the
// source is never asked for more than the bounded push buffer.
TEST(HttpServerHostile, PushedStreamsHoldNoThreadAndABoundedBuffer) {
  struct Flood final : IPushSource {
    std::function<void()> wake;
    std::atomic<std::size_t>* maxRoom;
    std::atomic<int>* started;
    void Start(std::function<void()> w) override {
      wake = std::move(w);
      ++*started;
    }
    Status Pull(std::string& out, std::size_t room) override {
      *maxRoom = std::max<std::size_t>(*maxRoom, room);
      out.append(room, 'e');
      return Status::Open;
    }
    void Stop() override {}
  };
  std::atomic<std::size_t> maxRoom{0};
  std::atomic<int> started{0};
  Application app;
  app.Routes().Map("GET", "/events", [&](Request&) {
    auto source = std::make_shared<Flood>();
    source->maxRoom = &maxRoom;
    source->started = &started;
    return Response::Push(200, "text/event-stream", source);
  });
  TestServer server(app);
  const std::size_t threadsBefore = testing::ThreadCount();
  std::vector<std::unique_ptr<RawClient>> subscribers;
  for (int i = 0; i < 200; ++i) {
    subscribers.push_back(
        std::make_unique<RawClient>(server.Port(), "127.0.1." + std::to_string(1 + i / 50)));
    ASSERT_TRUE(subscribers.back()->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (std::size_t i = 0; i < subscribers.size(); i += 2)
    EXPECT_NE(subscribers[i]->ReadUntil("eeee", 10s).find("eeee"), std::string::npos);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (started.load() < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);  // polling a counter with a deadline
  EXPECT_EQ(started.load(), 200);
  EXPECT_LE(testing::ThreadCount(), threadsBefore + 2);
  EXPECT_LE(maxRoom.load(), kPushBufferBytes);
}

// Sent: framings that a proxy and this server could read differently (the
// body of the first request smuggling a second). Used to happen: "chunked,
// identity" was taken as no body, so the smuggled request was answered;
// "xchunked", "gzip, chunked" and chunked on HTTP/1.0 were accepted. Must
// happen: only a lone chunked on HTTP/1.1 is served; the rest get 400 (501
// for an unknown coding) and the connection closes unanswered after that.
TEST(HttpServerHostile, OnlyALoneChunkedTransferEncodingIsServed) {
  std::atomic<int> smuggled{0};
  Application app;
  app.Routes()
      .Map("POST", "/echo", [](Request& r) { return Response::Text(200, r.body); })
      .ReadsBody();
  app.Routes().Map("GET", "/secret", [&](Request&) {
    ++smuggled;
    return Response::Text(200, "secret");
  });
  TestServer server(app);
  const std::string smuggle = "0\r\n\r\nGET /secret HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string version;
    std::string codings;
    std::string status;
  };
  const Case cases[] = {
      {"1.1", "Transfer-Encoding: chunked, identity\r\n", "400"},
      {"1.1", "Transfer-Encoding: xchunked\r\n", "501"},
      {"1.1", "Transfer-Encoding: gzip, chunked\r\n", "400"},
      {"1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "400"},
      {"1.0", "Transfer-Encoding: chunked\r\n", "400"},
      {"1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "400"},
      {"1.1", "Transfer-Encoding: chunked;q=1\r\n", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    bool closed = false;
    const auto reply = testing::RawExchange(
        server.Port(),
        "POST /echo HTTP/" + c.version + "\r\nHost: x\r\n" + c.codings + "\r\n" + smuggle, 5000,
        &closed);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << reply;
    EXPECT_EQ(reply.find("secret"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(smuggled.load(), 0);
  const auto served = testing::RawExchange(
      server.Port(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(served.rfind("HTTP/1.1 200", 0), 0u) << served;
  EXPECT_NE(served.find("hello"), std::string::npos);
}

}  // namespace
}  // namespace platform::http
