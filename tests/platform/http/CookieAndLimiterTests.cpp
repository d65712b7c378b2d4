/*
 * Exercises cookie sign-in, the on-disk key file and the fixed-window rate limiter, mostly on a
 * manual clock so that days and windows pass without waiting. The cookie tests share a fixture
 * that signs in, cuts the name=value pair out of Set-Cookie and sends it back in a new request;
 * they then check the verdict, how often the validate hook ran and whether a renewal was sent. The
 * limiter is driven first by direct calls, then as middleware behind a test server answering HTTP
 * requests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "TestServer.h"
#include "platform/http/Authorization.h"
#include "platform/http/CookieAuthentication.h"
#include "platform/http/RateLimiter.h"
#include "support/ManualClock.h"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CookieScheme : public ::testing::Test {
 protected:
  CookieScheme() {
    CookieAuthenticationOptions options;
    options.scheme = "Cookies";
    options.cookieName = "quorvin_session";
    options.clock = &clock_;
    // Runs inside Authenticate. The count shows which cookies get as far as the hook, and clearing
    // the principal is how the hook refuses a ticket that is otherwise valid.
    options.onValidatePrincipal = [this](CookieValidateContext& ctx) {
      ++validations_;
      if (rejectAll_) ctx.principal.reset();
    };
    handler_ = std::make_shared<CookieAuthenticationHandler>(
        options, std::make_shared<TicketProtector>(platform::crypto::NewAesKey(), "cookie-tests"));
  }

  // Returns only the part before the first semicolon, which is the form a request's Cookie header
  // takes; the attributes after it are checked here and dropped.
  std::string SignIn() {
    ClaimsIdentity identity("oidc", {{"sub", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
                                     {"quorvin:permission", "users.manage"}});
    Response response;
    handler_->SignIn(Request{}, response, ClaimsPrincipal(identity));
    const auto header = std::string(*response.headers.Get("Set-Cookie"));
    EXPECT_EQ(header.find("expires"), std::string::npos);  // a browser-session cookie
    EXPECT_NE(header.find("httponly"), std::string::npos);
    EXPECT_NE(header.find("samesite=lax"), std::string::npos);
    return header.substr(0, header.find(';'));
  }

  // Sends the cookie in a request of its own. A renewal reaches the response only through the
  // request's response callbacks, so they are applied after Authenticate; without that step
  // `renewed` would never show a Set-Cookie.
  AuthenticateResult Present(const std::string& cookie, Response* renewed = nullptr) {
    Request request;
    request.headers.Set("Cookie", cookie);
    auto result = handler_->Authenticate(request);
    Response response;
    request.ApplyResponseCallbacks(response);
    if (renewed) *renewed = response;
    return result;
  }

  // The handler keeps a pointer to this clock, so it is declared first and destroyed last.
  test_support::ManualClock clock_;
  std::shared_ptr<CookieAuthenticationHandler> handler_;
  int validations_ = 0;
  bool rejectAll_ = false;
};

TEST_F(CookieScheme, RoundTripsAndRefusesTamperedOrExpiredCookies) {
  const auto cookie = SignIn();
  const auto ok = Present(cookie);
  ASSERT_TRUE(ok.Succeeded());
  EXPECT_EQ(ok.principal.FindFirst("quorvin:permission")->value, "users.manage");
  EXPECT_EQ(validations_, 1);

  const auto eq = cookie.find('=');
  // Changes one character at the start of the value, inside it and at its end. The swap between A
  // and B guarantees that the character really differs.
  for (std::size_t pos : {eq + 1, eq + 20, cookie.size() - 1}) {
    auto tampered = cookie;
    tampered[pos] = tampered[pos] == 'A' ? 'B' : 'A';
    EXPECT_EQ(Present(tampered).kind, AuthenticateResult::Kind::Failure) << pos;
  }
  EXPECT_EQ(Present(cookie.substr(0, cookie.size() - 4)).kind, AuthenticateResult::Kind::Failure);
  EXPECT_EQ(Present("quorvin_session=" + std::string(10000, 'A')).kind,
            AuthenticateResult::Kind::Failure);
  // A request without the scheme's cookie is None, not Failure: nothing was presented, so nothing
  // was refused.
  EXPECT_EQ(Present("other=1").kind, AuthenticateResult::Kind::None);

  clock_.Advance(7 * 24h + 1s);
  EXPECT_EQ(Present(cookie).kind, AuthenticateResult::Kind::Failure);
}

TEST_F(CookieScheme, RenewsPastHalfTheLifetimeAndHonoursTheValidateHook) {
  const auto cookie = SignIn();
  Response renewed;
  // Three days are 72 hours, short of half the seven-day lifetime (84 hours), so no renewal is due
  // yet.
  clock_.Advance(3 * 24h);
  ASSERT_TRUE(Present(cookie, &renewed).Succeeded());
  EXPECT_FALSE(renewed.headers.Contains("Set-Cookie"));

  clock_.Advance(12h);  // 3.5 days + a little: past half
  clock_.Advance(1s);
  ASSERT_TRUE(Present(cookie, &renewed).Succeeded());
  const auto fresh = renewed.headers.Get("Set-Cookie");
  ASSERT_TRUE(fresh.has_value());
  const std::string freshCookie(fresh->substr(0, fresh->find(';')));
  // The renewed cookie outlives the original one.
  clock_.Advance(4 * 24h);
  // The original is now 180 hours and 1 second old, past its 168. The renewed one was issued at 84
  // hours and 1 second, so it is only 96 hours old.
  EXPECT_EQ(Present(cookie).kind, AuthenticateResult::Kind::Failure);
  EXPECT_TRUE(Present(freshCookie).Succeeded());

  rejectAll_ = true;
  const auto rejected = Present(freshCookie);
  EXPECT_EQ(rejected.kind, AuthenticateResult::Kind::Failure);
  EXPECT_FALSE(rejected.principal.IsAuthenticated());
}

// Deciding where a request runs opens its cookie, and Authenticate takes
// what was opened instead of opening it again. Whatever the cookie, asking
// MayWait first must not change the verdict, the hook's runs or the renewal;
// expiry is judged again at Authenticate's own time.
TEST_F(CookieScheme, WhatMayWaitOpenedIsJudgedLikeAFreshCookie) {
  const auto cookie = SignIn();
  auto tampered = cookie;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // One cookie, the moment it is presented and everything expected of it. A cookie with an empty
  // value counts as absent (None), while one that can't be opened is a Failure.
  struct Case {
    const char* name;
    std::string cookie;
    std::chrono::seconds later;  // how long after signing in it is presented
    AuthenticateResult::Kind kind;
    const char* failure;
    bool renewed;
  };
  const Case cases[] = {
      {"fresh", cookie, 0s, AuthenticateResult::Kind::Success, "", false},
      {"past half its life", cookie, 84h + 1s, AuthenticateResult::Kind::Success, "", true},
      {"expired", cookie, 7 * 24h + 1s, AuthenticateResult::Kind::Failure, "Ticket expired", false},
      {"tampered", tampered, 0s, AuthenticateResult::Kind::Failure, "Unprotect ticket failed",
       false},
      {"garbled", "quorvin_session=%%%", 0s, AuthenticateResult::Kind::Failure,
       "Unprotect ticket failed", false},
      {"empty", "quorvin_session=", 0s, AuthenticateResult::Kind::None, "", false},
      {"absent", "other=1", 0s, AuthenticateResult::Kind::None, "", false},
  };
  // Each pass sets the clock from this moment, so the offsets don't add up from case to case.
  const auto signedInAt = clock_.UtcNow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool askedFirst : {false, true}) {
      clock_.SetUtc(signedInAt + c.later);
      validations_ = 0;
      Request request;
      request.headers.Set("Cookie", c.cookie);
      // The answer is ignored; only what the call leaves behind for Authenticate matters here.
      if (askedFirst) handler_->MayWait(request);
      const auto result = handler_->Authenticate(request);
      Response response;
      request.ApplyResponseCallbacks(response);
      EXPECT_EQ(result.kind, c.kind);
      EXPECT_EQ(result.failure, c.failure);
      // The hook runs once for a good ticket, also when MayWait opened it first, and not at all
      // for one that is refused or absent.
      EXPECT_EQ(validations_, c.kind == AuthenticateResult::Kind::Success ? 1 : 0);
      EXPECT_EQ(response.headers.Contains("Set-Cookie"), c.renewed);
      EXPECT_TRUE(request.items.empty());  // nothing opened is left behind
    }
  }
  // Opened while valid, authenticated once it has expired: refused.
  clock_.SetUtc(signedInAt + 7 * 24h - 1s);
  Request request;
  request.headers.Set("Cookie", cookie);
  EXPECT_TRUE(handler_->MayWait(request));
  clock_.Advance(2s);
  EXPECT_EQ(handler_->Authenticate(request).failure, "Ticket expired");
  // The last pass of the loop left the count at zero, so this shows that neither MayWait nor the
  // refused Authenticate ran the hook.
  EXPECT_EQ(validations_, 0);
}

TEST_F(CookieScheme, AnotherKeyCannotOpenTheCookie) {
  const auto cookie = SignIn();
  CookieAuthenticationOptions options;
  // The cookie name and the protector's label match the fixture's, so the cookie is found and the
  // verdict is Failure rather than None; the key differs.
  options.cookieName = "quorvin_session";
  CookieAuthenticationHandler other(
      options, std::make_shared<TicketProtector>(platform::crypto::NewAesKey(), "cookie-tests"));
  Request request;
  request.headers.Set("Cookie", cookie);
  EXPECT_EQ(other.Authenticate(request).kind, AuthenticateResult::Kind::Failure);
}

TEST(KeyFile, CreatedOncePrivateAndReused) {
  // The process id keeps concurrent runs apart, and clearing the directory first removes what an
  // earlier run with the same id may have left.
  const auto dir = fs::temp_directory_path() / ("keyfile-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto file = dir / "session.key";
  const auto first = LoadOrCreateKeyFile(file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(LoadOrCreateKeyFile(file), first);
  // Loosens the mode to 0604. The next load must return the same key and also put the mode back to
  // 0600.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(LoadOrCreateKeyFile(file), first);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary stream closes at the end of this statement, so the nine bytes are on disk before
  // the load. A file of the wrong size must throw instead of yielding a key.
  std::ofstream(dir / "short.key") << "too short";
  EXPECT_THROW(LoadOrCreateKeyFile(dir / "short.key"), std::runtime_error);
  EXPECT_NE(LoadOrCreateKeyFile(dir / "other.key"), first);
  fs::remove_all(dir);
}

TEST(RateLimiter, FixedWindowsPerPartitionWithRetryAfterAndBoundedMemory) {
  test_support::ManualClock clock;
  FixedWindowRateLimiter limiter(clock);
  limiter.AddPolicy("verify-pin", {8, 60s});
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:1.2.3.4").acquired) << i;
  clock.Advance(15s);
  const auto refused = limiter.TryAcquire("verify-pin", "ip:1.2.3.4");
  EXPECT_FALSE(refused.acquired);
  // The window began with the first call, so 15 of its 60 seconds are gone and 45 remain.
  EXPECT_EQ(refused.retryAfter, 45s);
  EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:5.6.7.8").acquired);
  // Lands exactly 60 seconds after the window began, which already counts as a new window.
  clock.Advance(45s);
  EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:1.2.3.4").acquired);
  EXPECT_THROW(limiter.TryAcquire("nope", "x"), std::logic_error);

  for (int i = 0; i < 5000; ++i) limiter.TryAcquire("verify-pin", "ip:10.0." + std::to_string(i));
  // 5000 new partitions plus the two addresses used above.
  EXPECT_LE(limiter.PartitionCount(), 5002u);
  clock.Advance(61s);
  limiter.TryAcquire("verify-pin", "ip:fresh");
  // Every earlier window has run out after 61 seconds, so one more call must be enough for the
  // thousands of old partitions to be gone.
  EXPECT_LE(limiter.PartitionCount(), 1u + 1u);
}

// Regression: once 100,000 partitions existed, every new partition was refused
// (429 for every new address) until windows ran out, so anyone able to make
// that many partitions locked all newcomers out. At the cap the partition
// whose window started first now gives way, and the table stays bounded.
TEST(RateLimiter, AFullTableMakesRoomForNewcomersInsteadOfRefusingThem) {
  test_support::ManualClock clock;
  FixedWindowRateLimiter limiter(clock);
  limiter.AddPolicy("verify-pin", {8, 60s});
  EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:first").acquired);
  // Starts at 1 because "ip:first" already takes a place, which fills the table exactly to its
  // cap.
  for (std::size_t i = 1; i < kMaxRateLimitPartitions; ++i) {
    ASSERT_TRUE(limiter.TryAcquire("verify-pin", "ip:flood-" + std::to_string(i)).acquired);
  }
  EXPECT_EQ(limiter.PartitionCount(), kMaxRateLimitPartitions);
  // Far less than the 60-second window, so no partition has expired and room can come only from
  // displacing one. It also makes the newcomers' windows younger than the flood's.
  clock.Advance(1s);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:newcomer-" + std::to_string(i)).acquired) << i;
  }
  EXPECT_EQ(limiter.PartitionCount(), kMaxRateLimitPartitions);
  // A caller still inside its window keeps its count while it is not the oldest.
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(limiter.TryAcquire("verify-pin", "ip:newcomer-0").acquired);
  // One call in the loop above and seven here use up the limit of 8. Had this partition been
  // displaced meanwhile, its count would have restarted and this call would pass.
  EXPECT_FALSE(limiter.TryAcquire("verify-pin", "ip:newcomer-0").acquired);
}

TEST(RateLimiter, MiddlewareAnswersTheRejectionBeforeTheHandler) {
  auto limiter = std::make_shared<FixedWindowRateLimiter>();
  // This limiter isn't given the manual clock, so the three posts below have to fall within one
  // 60-second window.
  limiter->AddPolicy("game-connect", {2, 60s});
  Application app;
  app.Use(RateLimiterMiddleware(
      limiter, {[](const Request& r) { return "ip:" + r.remoteAddress; },
                [](Request&, const RateLimitLease& lease) {
                  auto r = Response::Json(429, R"({"Code":"RateLimit.Exceeded"})");
                  r.headers.Set("Retry-After", std::to_string(lease.retryAfter.count()));
                  return r;
                }}));
  // Atomic because the server may run the handler on a thread other than the test's.
  std::atomic<int> calls{0};
  app.Routes()
      .Map("POST", "/api/game/connect",
           [&](Request&) {
             ++calls;
             return Response::Status(200);
           })
      .RequireRateLimiting("game-connect");
  app.Routes().Map("GET", "/ping", [](Request&) { return Response::Text(200, "pong"); });
  testing::TestServer server(app);
  HttpClient client;
  EXPECT_EQ(client.Post(server.Url("/api/game/connect"), "", "text/plain").status, 200);
  EXPECT_EQ(client.Post(server.Url("/api/game/connect"), "", "text/plain").status, 200);
  const auto third = client.Post(server.Url("/api/game/connect"), "", "text/plain");
  EXPECT_EQ(third.status, 429);
  EXPECT_TRUE(third.headers.Contains("Retry-After"));
  EXPECT_EQ(third.body, R"({"Code":"RateLimit.Exceeded"})");
  // The third request was answered by the rejection callback and never reached the handler.
  EXPECT_EQ(calls.load(), 2);
  // Five requests exceed the limit of 2 but all pass, since this route doesn't ask for the policy.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.Get(server.Url("/ping")).status, 200);
}

}  // namespace
}  // namespace platform::http
