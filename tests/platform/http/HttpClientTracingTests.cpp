/*
 * Runs single GET requests through the HTTP client and checks the span each one leaves behind. A
 * listener copies ended spans into a vector, and the assertions read that vector once the call has
 * returned or thrown. One test aims at a loopback port that refuses connections, the other at a
 * live test server. The listener has to exist before the request, because it is told of a span
 * only when that span ends.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestServer.h"
#include "platform/http/Application.h"
#include "platform/http/HttpClient.h"
#include "platform/logging/Tracing.h"

using namespace platform::http;
using platform::logging::Span;
using platform::logging::SpanListenerScope;
using platform::logging::SpanScope;
using platform::logging::SpanStatus;

namespace {

// A loopback TCP port that is bound but never listens: connecting is refused
// and no other test can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // Any failure here leaves port_ at 0, which the test asserts against before using it.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel choose, so the real number has to be read back.
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Gives the first match or null; the pointer refers into the span and lives no longer than its
// attributes.
const std::string* Attribute(const Span& span, std::string_view name) {
  for (const auto& [k, v] : span.attributes) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

TEST(HttpClientTracing, EachRequestRunsInAChildSpanThatRecordsItsFailure) {
  RefusingPort closed;
  ASSERT_NE(closed.Port(), 0);
  std::vector<Span> ended;
  SpanListenerScope listener([&](const Span& s) { ended.push_back(s); });
  SpanScope caller("caller");
  HttpClient client;
  EXPECT_THROW(client.Get("http://127.0.0.1:" + std::to_string(closed.Port()) + "/x"),
               HttpClientError);
  // The exception has unwound the request's span, so the caller's span must be current again. It
  // is still open, which is why only one span has ended.
  EXPECT_EQ(platform::logging::CurrentSpan(), &caller.Get());

  ASSERT_EQ(ended.size(), 1u);
  const Span& request = ended[0];
  EXPECT_EQ(request.name, "HTTP GET");
  EXPECT_EQ(request.traceId, caller.Get().traceId);
  EXPECT_EQ(request.parentId, caller.Get().spanId);
  EXPECT_EQ(request.status, SpanStatus::Error);
  ASSERT_TRUE(request.exception);
  EXPECT_NE(request.exception->find("failed"), std::string::npos) << *request.exception;
}

TEST(HttpClientTracing, ASuccessfulRequestStartsItsOwnTraceAndKeepsTheStatusButNotTheUrl) {
  Application app;
  app.Routes().Map("GET", "/ok", [](Request&) { return Response::Status(204); });
  platform::http::testing::TestServer server(app);
  std::vector<Span> ended;
  SpanListenerScope listener([&](const Span& s) { ended.push_back(s); });
  const auto response = HttpClient().Get(server.Url("/ok?token=secret"));
  EXPECT_EQ(response.status, 204);

  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0].HasParent());
  EXPECT_EQ(ended[0].status, SpanStatus::Unset);
  ASSERT_NE(Attribute(ended[0], "http.response.status_code"), nullptr);
  EXPECT_EQ(*Attribute(ended[0], "http.response.status_code"), "204");
  // The query string carried the word, so no attribute value may contain it.
  for (const auto& [k, v] : ended[0].attributes) {
    EXPECT_EQ(v.find("secret"), std::string::npos) << k;
  }
}
