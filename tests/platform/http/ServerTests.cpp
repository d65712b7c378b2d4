/*
 * Runs real servers on loopback and questions them through HttpClient or raw sockets, then checks
 * cookie, date and query parsing as plain functions. Routes are mapped on an Application before
 * TestServer gets it, since TestServer builds the application and starts listening in its
 * constructor. RawExchange serves where the exact bytes matter or the test must see the connection
 * close. In the streaming tests a TestSource links two sides: the server calls Start, Pull and
 * Stop, while the test thread pushes chunks and waits for those calls under the same mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>

#include "RawClient.h"
#include "TestServer.h"
#include "platform/http/Cookies.h"
#include "platform/http/Headers.h"
#include "platform/http/Url.h"

namespace platform::http {
namespace {

using testing::RawExchange;
using testing::TestServer;

TEST(HttpServer, AnswersRoutesAndFramingErrors) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  app.Routes().Map("DELETE", "/api/admin/logs", [](Request&) { return Response::Status(204); });
  app.Routes()
      .Map("POST", "/echo",
           [](Request& r) {
             // The answer joins body, decoded name and peer address with bars, so one comparison
             // covers all three. For name=a%20b+c the middle part is "a b c": both the escape and
             // the plus sign become spaces.
             auto q = QueryString::Parse(r.query);
             return Response::Text(
                 200, r.body + "|" + q.First("name").value_or("-") + "|" + r.remoteAddress);
           })
      .ReadsBody();
  TestServer server(app);
  HttpClient client;

  auto ping = client.Get(server.Url("/ping"));
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");
  EXPECT_EQ(ping.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // The path exists but only for DELETE, so a POST gets 405 with the permitted method in Allow. A
  // path mapped for no method, as below, gets 404 instead.
  auto notAllowed = client.Post(server.Url("/api/admin/logs"), "", "text/plain");
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_EQ(notAllowed.headers.Get("Allow"), "DELETE");
  EXPECT_TRUE(notAllowed.body.empty());

  EXPECT_EQ(client.Get(server.Url("/nowhere")).status, 404);

  // Large enough that a client would normally ask for 100 Continue.
  const std::string big(64 * 1024, 'x');
  ClientRequest post;
  post.method = "POST";
  post.url = server.Url("/echo?name=a%20b+c");
  post.body = big;
  // The header is set by hand so the server sees the expectation whatever the client does by
  // default. The status checked below is the final 200, so an interim 100 must not reach the
  // caller as the answer.
  post.headers.Set("Expect", "100-continue");
  auto echoed = client.Send(post);
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, big + "|a b c|127.0.0.1");
}

TEST(HttpServer, MalformedAndOversizedRequestsCloseTheConnection) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  app.Routes().Map("POST", "/upload", [](Request&) { return Response::Status(204); }).ReadsBody();
  HttpServerOptions options;
  // The limits are chosen so that each case fails for its own reason: the 4096-byte header passes
  // 2048 and the 5000-byte body passes 1024, while the malformed requests stay well under both.
  options.maxHeaderBytes = 2048;
  options.maxBodyBytes = 1024;
  TestServer server(app, options);

  struct Case {
    std::string bytes;
    std::string statusLine;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    bool closed = false;
    const auto reply = RawExchange(server.Port(), c.bytes, 5000, &closed);
    // Only the 12 characters of version and status code are compared, which leaves the reason
    // phrase free. An empty reply makes this check fail without throwing, because substr accepts
    // position 0 of an empty string.
    EXPECT_EQ(reply.substr(0, c.statusLine.size()), c.statusLine);
    // RawExchange sets the flag only when its read ends, not when its 5000 ms run out, so true
    // means the server hung up by itself after answering.
    EXPECT_TRUE(closed);
  }
  // Still serving afterwards, with keep-alive: two requests on one connection.
  const auto two = RawExchange(server.Port(),
                               "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: "
                               "x\r\nConnection: close\r\n\r\n");
  // The first and last match differ only if "pong" came at least twice. With one answer both
  // positions are equal, and with none both are npos, so either case fails. The second request
  // asks for a close so that the read ends before the deadline.
  EXPECT_NE(two.find("pong"), two.rfind("pong"));
}

TEST(HttpServer, SlowClientIsCutOff) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  HttpServerOptions options;
  options.headersTimeout = std::chrono::milliseconds(200);
  options.keepAliveTimeout = std::chrono::milliseconds(200);
  TestServer server(app, options);
  bool closed = false;
  // Headers never finish; the server must drop the connection long before our deadline.
  const auto reply =
      RawExchange(server.Port(), "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: ", 10000, &closed);
  EXPECT_TRUE(closed);
  // A request whose head never ended must not reach the handler, even when the connection is
  // dropped.
  EXPECT_EQ(reply.find("pong"), std::string::npos);
}

// A deadline shorter than the wait already under way still holds: with every
// other limit far off, a kept-alive connection is let go once it has been
// idle for its keep-alive time after an answer.
TEST(HttpServer, KeptAliveConnectionIsLetGoAtItsIdleDeadline) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  HttpServerOptions options;
  options.headersTimeout = std::chrono::seconds(600);
  options.busyFirstHeadTimeout = std::chrono::seconds(600);
  options.busyHeadersTimeout = std::chrono::seconds(600);
  options.writeTimeout = std::chrono::seconds(600);
  options.keepAliveTimeout = std::chrono::milliseconds(200);
  TestServer server(app, options);
  testing::RawClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(client.ReadUntil("pong", std::chrono::seconds(10)).find("pong"), std::string::npos);
  // Sixty seconds is far above the 200 ms keep-alive time but a tenth of the 600 s limits, so a
  // close seen within it cannot come from one of those.
  EXPECT_TRUE(client.WaitClosed(std::chrono::seconds(60)));
}

// A pushed body fed by the test: chunks queued from any thread, a wake-up
// per chunk, and the moment the connection let go of it.
class TestSource final : public IPushSource {
 public:
  // Storing the callback is also the start signal: WaitStarted waits for wake_ to be non-empty, so
  // the server has to pass a callable one.
  void Start(std::function<void()> wake) override {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    started_.notify_all();
  }
  // Hands over whole chunks in order, never a part of one. With room 10, an empty `out` and queued
  // chunks of 6 and 5 bytes, it takes the first and leaves the second, since 6 + 5 is over 10. A
  // chunk larger than the room is still taken when `out` is empty; otherwise it would block the
  // queue for good.
  Status Pull(std::string& out, std::size_t room) override {
    std::lock_guard lock(mutex_);
    maxRoom_ = std::max(maxRoom_, room);
    while (!queued_.empty() && (out.empty() || out.size() + queued_.front().size() <= room)) {
      out += queued_.front();
      queued_.pop_front();
    }
    return ended_ && queued_.empty() ? Status::Ended : Status::Open;
  }
  // Uses the same condition variable as Start. That works because each waiter rechecks its own
  // predicate, and notify_all reaches both kinds.
  void Stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    started_.notify_all();
  }
  // Queues the chunk under the lock but calls the wake-up after releasing it. If the callback led
  // to Pull on this same thread while the lock was held, it would deadlock on the non-recursive
  // mutex. Before Start there is no callback, and the chunk simply stays queued until a Pull.
  void Push(std::string chunk) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(std::move(chunk));
      wake = wake_;
    }
    if (wake) wake();
  }
  // Returns at once if Start has already run, so the call cannot miss an earlier notification.
  // After ten seconds it returns false, which fails the test instead of hanging it.
  bool WaitStarted() {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, std::chrono::seconds(10), [&] { return bool(wake_); });
  }
  bool WaitStopped() {
    std::unique_lock lock(mutex_);
    return started_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_; });
  }
  std::size_t MaxRoom() const {
    std::lock_guard lock(mutex_);
    return maxRoom_;
  }

 private:
  // Guards all the data fields below, which the server's threads and the test thread both touch.
  // It is mutable so that the const reader can lock it.
  mutable std::mutex mutex_;
  std::condition_variable started_;
  std::function<void()> wake_;
  std::deque<std::string> queued_;
  bool ended_ = false;
  bool stopped_ = false;
  std::size_t maxRoom_ = 0;
};

TEST(HttpServer, StreamsChunksAndNoticesTheClientLeaving) {
  // Shared with the response, so the test can still ask the source whether it was stopped after
  // the connection has let go of it.
  auto source = std::make_shared<TestSource>();
  Application app;
  app.Routes().Map("GET", "/events", [&](Request&) {
    auto response = Response::Push(200, "text/event-stream", source);
    response.headers.Set("Connection", "keep-alive");
    return response;
  });
  TestServer server(app);
  // The read blocks for its full 1500 ms, so it needs a thread of its own. Without launch::async
  // the call might be deferred until get(), no request would be sent, and WaitStarted would time
  // out.
  auto reader = std::async(std::launch::async, [port = server.Port()] {
    // Reads for a while (the deadline cuts the read), then hangs up.
    return RawExchange(port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n", 1500);
  });
  // Once Start has run, the wake-up is in place and each push below can rouse the connection. Both
  // chunks must arrive within the reader's 1500 ms.
  ASSERT_TRUE(source->WaitStarted());
  source->Push("data: one\n\n");
  source->Push("data: two\n\n");
  // RawExchange has closed its socket by the time this returns, so the Stop awaited at the end is
  // the server's reaction to the client leaving.
  const auto reply = reader.get();
  EXPECT_NE(reply.find("Transfer-Encoding: chunked"), std::string::npos);
  // The stream keeps the connection's keep-alive semantics; it is not announced as closing.
  EXPECT_NE(reply.find("Connection: keep-alive"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_NE(reply.find("data: one"), std::string::npos);
  EXPECT_NE(reply.find("data: two"), std::string::npos);
  EXPECT_TRUE(source->WaitStopped());
}

TEST(HttpServer, StopEndsOpenStreams) {
  Application app;
  auto source = std::make_shared<TestSource>();
  app.Routes().Map("GET", "/events",
                   [&](Request&) { return Response::Push(200, "text/event-stream", source); });
  auto server = std::make_unique<TestServer>(app);
  auto reader = std::async(std::launch::async, [port = server->Port()] {
    bool closed = false;
    RawExchange(port, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n", 10000, &closed);
    return closed;
  });
  // Wait until the stream is flowing, then stop the server under it.
  ASSERT_TRUE(source->WaitStarted());
  source->Push("data: tick\n\n");
  // Called while the client is still reading and the source still reports Open, so only the
  // server's own shutdown can end this stream.
  server->Server().Stop();
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // True only if the server closed the connection; a reader that merely ran into its 10000 ms
  // deadline would return false.
  EXPECT_TRUE(reader.get());
  EXPECT_TRUE(source->WaitStopped());
}

TEST(HttpServer, RefusesToBindATakenPortAndBadAddresses) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  TestServer first(app);
  HttpServerOptions options;
  options.endpoints.push_back({"127.0.0.1", first.Port(), false});
  // Construction stands outside EXPECT_THROW: a taken port or an unreadable address is to be
  // reported by Start, not by the constructor. The handler can be taken from `app` because the
  // first server has already built it.
  HttpServer second(options, app.AsHandler());
  EXPECT_THROW(second.Start(), std::runtime_error);
  HttpServerOptions bad;
  bad.endpoints.push_back({"not-an-address", 0, false});
  HttpServer third(bad, app.AsHandler());
  EXPECT_THROW(third.Start(), std::runtime_error);
}

TEST(HttpServer, ListensOnIpv4AndIpv6LoopbackAtOnePort) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request& r) { return Response::Text(200, r.remoteAddress); });
  HttpServerOptions options;
  // Both endpoints ask for any free port, yet the requests below use one port number for both. The
  // server therefore has to give the second listener the port the first one received.
  options.endpoints = {{"127.0.0.1", 0, false}, {"::1", 0, false}};
  TestServer server(app, options);
  HttpClient client;
  const auto port = std::to_string(server.Port());
  EXPECT_EQ(client.Get("http://127.0.0.1:" + port + "/ping").body, "127.0.0.1");
  // The URL needs brackets around an IPv6 address, but the handler sees the address without them.
  EXPECT_EQ(client.Get("http://[::1]:" + port + "/ping").body, "::1");
}

TEST(HttpServer, DualStackWildcardServesIpv4AndIpv6) {
  Application app;
  app.Routes().Map("GET", "/ping", [](Request& r) { return Response::Text(200, r.remoteAddress); });
  HttpServerOptions options;
  // A single endpoint, with its last field true, has to answer callers of both address families.
  options.endpoints = {{"::", 0, true}};
  TestServer server(app, options);
  HttpClient client;
  const auto port = std::to_string(server.Port());
  // An IPv4 caller of the IPv6 socket is shown by its IPv4 address, not the mapped form.
  EXPECT_EQ(client.Get("http://127.0.0.1:" + port + "/ping").body, "127.0.0.1");
  EXPECT_EQ(client.Get("http://[::1]:" + port + "/ping").body, "::1");
}

TEST(HttpClient, RefusesBodiesOverTheCap) {
  Application app;
  app.Routes().Map("GET", "/big",
                   [](Request&) { return Response::Text(200, std::string(10000, 'z')); });
  TestServer server(app);
  HttpClientOptions options;
  options.maxResponseBytes = 1000;
  HttpClient client(options);
  // The body is ten times the cap, and the caller gets an exception, not the first 1000 bytes. An
  // unsupported URL scheme, below, raises the same error type, so callers need one catch for both.
  EXPECT_THROW(client.Get(server.Url("/big")), HttpClientError);
  EXPECT_THROW(client.Get("ftp://127.0.0.1/"), HttpClientError);
}

TEST(Cookies, ParseAndFormat) {
  // Splitting at semicolons gives five pieces. "junk" has no equals sign and "=x" has no name, so
  // both are dropped and three remain. Blanks around names and values go, as do the quotes around
  // two.
  const auto pairs = ParseCookieHeader(" a=1; b=\"two\";junk; =x; c = 3 ");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", "two"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "3"}));

  SetCookie cookie;
  cookie.name = "quorvin_session";
  cookie.value = "abc-_";
  cookie.httpOnly = true;
  cookie.secure = true;
  cookie.sameSite = SameSite::Lax;
  cookie.maxAge = std::chrono::seconds(600);
  // The whole text is compared, so the order and lower case of the attributes count too. The path
  // was not set above and shows its default.
  EXPECT_EQ(cookie.ToHeaderValue(),
            "quorvin_session=abc-_; max-age=600; path=/; secure; samesite=lax; httponly");
  // A semicolon would begin a new attribute and a line break a new header, so such values must
  // throw and not be written out. The cookie is otherwise unchanged, which leaves the value as the
  // only cause.
  cookie.value = "a;b";
  EXPECT_THROW(cookie.ToHeaderValue(), std::invalid_argument);
  cookie.value = "a\r\nSet-Cookie: x=y";
  EXPECT_THROW(cookie.ToHeaderValue(), std::invalid_argument);

  const auto t = ParseHttpDate("Tue, 15 Dec 2026 21:00:00 GMT");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatHttpDate(*t), "Tue, 15 Dec 2026 21:00:00 GMT");
  EXPECT_FALSE(ParseHttpDate("yesterday").has_value());
}

// What the C library's scan gives for the date form: the instant, or none.
std::optional<std::chrono::system_clock::time_point> ScannedHttpDate(const char* text) {
  std::tm tm{};
  const char* end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime returns null on a mismatch and otherwise the first character it did not read. Text
  // left over after GMT therefore counts as a refusal too.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC, where mktime would apply the local time zone. It also carries
  // over excess values: 30 Feb 2027 becomes 2 March, and 23:59:61 on 29 Feb 2028 becomes 00:00:01
  // on 1 March.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(Cookies, HttpDatesReadAsTheCLibraryReadsThem) {
  const char* texts[] = {"Tue, 15 Dec 2026 21:00:00 GMT", "Thu, 01 Jan 1970 00:00:00 GMT",
                         "Mon, 01 Jan 1900 00:00:00 GMT", "Sun, 31 Dec 2200 23:59:59 GMT",
                         "Sun, 31 Dec 1899 23:59:59 GMT", "Tue, 01 Jan 2201 00:00:00 GMT",
                         // Rolled over as timegm rolls them; the day name is never checked.
                         "Mon, 30 Feb 2027 12:00:00 GMT", "Mon, 31 Dec 2026 23:59:60 GMT",
                         "Sun, 29 Feb 2028 23:59:61 GMT", "Mon, 09 Mar 2026 07:08:09 GMT",
                         // Other spellings the scan takes, and texts it refuses.
                         "tue, 15 dec 2026 21:00:00 GMT", "Tuesday, 5 December 2026 21:00:00 GMT",
                         "  Tue, 15 Dec 2026 21:00:00 GMT ", "Tue, 00 Dec 2026 21:00:00 GMT",
                         "Tue, 32 Dec 2026 21:00:00 GMT", "Tue, 15 Dec 2026 24:00:00 GMT",
                         "Tue, 15 Dec 2026 21:60:00 GMT", "Tue, 15 Dec 2026 21:00:62 GMT",
                         "Tue, 15 Xyz 2026 21:00:00 GMT", "Xyz, 15 Dec 2026 21:00:00 GMT",
                         "Tue, 15 Dec 2026 21:00:00 UTC", "Tue, 1a Dec 2026 21:00:00 GMT",
                         "Tue, 15 Dec 20x6 21:00:00 GMT", "Tue,15 Dec 2026 21:00:00 GMT"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Only the reference gets trimmed text, so ParseHttpDate must ignore outer blanks by itself.
    // The std::string copy also supplies the terminating null that strptime needs.
    const std::string trimmed(TrimWhitespace(text));
    // Compares optionals, so a text refused by both sides passes and one refused by a single side
    // fails.
    EXPECT_EQ(ParseHttpDate(text), ScannedHttpDate(trimmed.c_str()));
  }
}

TEST(QueryStrings, DecodeAndMatchKeysIgnoringCase) {
  // "Limit" and "limit" count as one key whose values keep their order. %41 is "A" and the plus
  // sign a space. The malformed %zz is there to show that it does not disturb its neighbours; its
  // own value is not checked.
  const auto q = QueryString::Parse("Limit=5&limit=6&x=%41+b&bad=%zz&empty=");
  EXPECT_EQ(q.Values("LIMIT"), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(q.First("x"), "A b");
  EXPECT_EQ(q.First("empty"), "");
  EXPECT_FALSE(q.First("missing").has_value());
  // Regression: a query that is not NUL-terminated used to be read past its end by the URL parser.
  const auto exact = std::make_unique<char[]>(3);
  std::memcpy(exact.get(), "a=1", 3);
  EXPECT_EQ(QueryString::Parse(std::string_view(exact.get(), 3)).First("a"), "1");
  EXPECT_TRUE(IsJsonMediaType("application/json"));
  EXPECT_TRUE(IsJsonMediaType("APPLICATION/JSON; charset=utf-16"));
  // A +json suffix counts as JSON, but it must end the type: "text/json+" has the same characters
  // in the wrong order and is refused.
  EXPECT_TRUE(IsJsonMediaType("application/problem+json"));
  EXPECT_FALSE(IsJsonMediaType("text/plain"));
  EXPECT_FALSE(IsJsonMediaType("text/json+"));
  EXPECT_FALSE(IsJsonMediaType(""));
}

}  // namespace
}  // namespace platform::http
