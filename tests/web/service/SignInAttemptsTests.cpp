// Sign-in attempts over real HTTP against the loopback authority: several
// attempts of one browser, attempts of other browsers, and an authority the
// server cannot reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AccountHost.h"
#include "TestBrowser.h"
#include "platform/http/HttpLimits.h"
#include "platform/logging/CaptureSink.h"
#include "support/OidcServer.h"
#include "web/account/PkceStateStore.h"
#include "web/account/SignInAvailability.h"

namespace web::service {
namespace {

using platform::http::ClientResponse;
using relay_test_support::OidcServer;
using testing::AccountHost;
using testing::TestBrowser;

constexpr const char* kOperator = "2b7e1f0a-9c3d-4e5f-8a6b-7c8d9e0f1a2b";

std::string Location(const ClientResponse& response) { return TestBrowser::Location(response); }

class SignInAttemptsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oidc_ = &OidcServer::Shared(); }

  SignInAttemptsTest()
      : host_(*oidc_, ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  TestBrowser Browser() { return TestBrowser(host_.Origin(), oidc_->CaPath()); }

  // The operator made the first superuser, then signed out: later sign-ins find the account.
  void MakeOperator() {
    auto setup = Browser();
    ASSERT_EQ(setup.Post("/api/setup/verify-pin", R"({"pin":")" + host_.Pin() + R"("})").status,
              200);
    oidc_->SetNextTokenClaims({{"sub", kOperator}, {"name", "Operator"}});
    ASSERT_EQ(Location(setup.SignIn()), "/");
  }

  // The authority's address for a login started in `browser` (one tab).
  static std::string StartLogin(TestBrowser& browser) {
    const auto login = browser.Get("/api/auth/login");
    EXPECT_EQ(login.status, 302);
    return Location(login);
  }

  // The callback of that tab, which signs the operator in.
  static std::string Complete(TestBrowser& browser, const std::string& authorize) {
    oidc_->SetNextTokenClaims({{"sub", kOperator}, {"name", "Operator"}});
    return Location(browser.FollowAuthority(authorize));
  }
  // The callback of that tab when it must be refused before any token exchange
  // (so no claims are left waiting at the shared authority).
  static std::string Refused(TestBrowser& browser, const std::string& authorize) {
    return Location(browser.FollowAuthority(authorize));
  }

  static inline OidcServer* oidc_ = nullptr;
  AccountHost host_;
};

// Regression: every login set the one "quorvin_login" cookie anew and every
// callback deleted it, so of two tabs signing in only the later could finish,
// and returning on the earlier one ("Auth.InvalidState") deleted the cookie
// the later one needed: two tabs, callbacks taken oldest first, ended on
// "Auth.InvalidState" twice. Each pending attempt of a browser now completes
// once, in either order; the cookie goes with the last of them.
TEST_F(SignInAttemptsTest, EveryPendingAttemptOfOneBrowserCompletesOnceInAnyOrder) {
  MakeOperator();
  for (const bool oldestFirst : {true, false}) {
    SCOPED_TRACE(oldestFirst ? "oldest first" : "newest first");
    auto browser = Browser();
    const auto first = StartLogin(browser);
    const auto binding = browser.Cookie("quorvin_login");
    ASSERT_TRUE(binding);
    const auto second = StartLogin(browser);
    EXPECT_EQ(browser.Cookie("quorvin_login"), binding);

    const auto& earlier = oldestFirst ? first : second;
    const auto& later = oldestFirst ? second : first;
    EXPECT_EQ(Complete(browser, earlier), "/");
    EXPECT_TRUE(browser.Cookie("quorvin_session"));
    EXPECT_TRUE(browser.Cookie("quorvin_login"));
    // A used attempt is refused and leaves the other one alone.
    EXPECT_EQ(Refused(browser, earlier), "/login?error=Auth.InvalidState");
    EXPECT_EQ(Complete(browser, later), "/");
    EXPECT_FALSE(browser.Cookie("quorvin_login"));
    EXPECT_EQ(browser.Get("/api/auth/me").status, 200);
    EXPECT_EQ(Refused(browser, later), "/login?error=Auth.InvalidState");
  }
}

// The binding to the starting browser holds: another browser's callback is
// refused and consumes nothing, a made-up binding buys nothing, and one
// browser's pending attempts are bounded (its oldest gives way).
TEST_F(SignInAttemptsTest, AttemptsStayBoundToTheirBrowserAndEachBrowserHoldsFew) {
  MakeOperator();
  auto owner = Browser();
  const auto owners = StartLogin(owner);

  auto stranger = Browser();
  EXPECT_EQ(Refused(stranger, owners), "/login?error=Auth.InvalidState");
  stranger.SetCookie("quorvin_login", "made-up-binding", "/api/auth");
  EXPECT_EQ(Refused(stranger, owners), "/login?error=Auth.InvalidState");
  // A binding the server never drew is not taken on by a login either.
  stranger.SetCookie("quorvin_login", "made-up-binding", "/api/auth");
  StartLogin(stranger);
  EXPECT_NE(stranger.Cookie("quorvin_login"), "made-up-binding");
  // The stranger's callbacks consumed nothing of the owner's.
  EXPECT_EQ(Complete(owner, owners), "/");

  auto tabs = Browser();
  std::vector<std::string> started;
  for (std::size_t i = 0; i <= account::kMaxPendingLoginsPerBrowser; ++i)
    started.push_back(StartLogin(tabs));
  EXPECT_EQ(Refused(tabs, started.front()), "/login?error=Auth.InvalidState");
  for (std::size_t i = 1; i < started.size(); ++i) {
    EXPECT_EQ(Complete(tabs, started[i]), "/") << "tab " << i;
  }
  EXPECT_FALSE(tabs.Cookie("quorvin_login"));
}

}  // namespace
}  // namespace web::service

namespace web::service {
namespace {

// Regression: with the authority down, "Sign in" sent the browser to the
// authority's address, where it ended on its own "can't be reached" page,
// although the server already knew it had no discovery document or keys. The
// login now sends it back to the panel's sign-in page with a code the panel
// words, starts no attempt, and logs the refusals on a capped path.
TEST(SignInWithoutTheAuthority, TheLoginReturnsToThePanelWithACodeAndLogsOncePerInterval) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Nothing listens there: the port of a host that was started and stopped.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  const std::vector<std::pair<std::string, std::string>> authorities{
      {"nothing listens", nowhere}, {"not https", "http://127.0.0.1:9"}, {"not set", ""}};
  for (const auto& [what, authority] : authorities) {
    SCOPED_TRACE(what);
    platform::logging::ScopedCapture capture;
    AccountHost host(authority, OidcServer::Shared().CaPath(), name + "-" + what);
    TestBrowser browser(host.Origin(), OidcServer::Shared().CaPath());
    for (int i = 0; i < 5; ++i) {
      const auto login = browser.Get("/api/auth/login");
      EXPECT_EQ(login.status, 302);
      EXPECT_EQ(Location(login), "/login?error=Auth.ProviderUnavailable");
    }
    EXPECT_FALSE(browser.Cookie("quorvin_login"));
    EXPECT_EQ(capture->WithTemplate(account::kSignInRefusedTemplate).size(), 1u);
    host.Advance(account::kSignInRefusalLogInterval);
    EXPECT_EQ(Location(browser.Get("/api/auth/login")), "/login?error=Auth.ProviderUnavailable");
    const auto lines = capture->WithTemplate(account::kSignInRefusedTemplate);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines.back().Render(false).find("5 since the last such line"), std::string::npos)
        << lines.back().Render(false);
  }
}

}  // namespace
}  // namespace web::service

namespace web::service {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool SendsToTheAuthority(const ClientResponse& login, const OidcServer& authority) {
  return login.status == 302 &&
         Location(login).rfind(authority.Issuer() + "/connect/authorize?", 0) == 0;
}

// Regression: the login asked only whether the authority's configuration was
// cached, and it stays cached for hours; with the authority stopped while the
// server ran, "Sign in" still sent the browser there, to its own "can't be
// reached" page. The login now checks the authorization endpoint first: a
// stopped authority is refused at once, one that is back is used again, and a
// hung one is refused within the check's timeout while other requests are
// served.
TEST(SignInWhileTheAuthorityStops, TheLoginReturnsToThePanelAndUsesTheAuthorityOnceItIsBack) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  OidcServer authority;  // of this test alone: it stops
  platform::logging::ScopedCapture capture;
  AccountHost host(authority, name);
  TestBrowser browser(host.Origin(), authority.CaPath());
  ASSERT_TRUE(SendsToTheAuthority(browser.Get("/api/auth/login"), authority));

  authority.Stop();
  host.Advance(account::kAuthorityRecheckInterval);
  const auto asked = SteadyClock::now();
  EXPECT_EQ(Location(browser.Get("/api/auth/login")), "/login?error=Auth.ProviderUnavailable");
  // A refused connection is known at once: nothing waited for a timeout.
  EXPECT_LT(SteadyClock::now() - asked, account::kAuthorityProbeTimeout);
  const auto lines = capture->WithTemplate(account::kSignInRefusedTemplate);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].Render(false).find("/connect/authorize"), std::string::npos)
      << lines[0].Render(false);

  authority.Resume();
  host.Advance(account::kAuthorityRecheckInterval);
  ASSERT_EQ(browser.Post("/api/setup/verify-pin", R"({"pin":")" + host.Pin() + R"("})").status,
            200);
  authority.SetNextTokenClaims({{"sub", kOperator}, {"name", "Operator"}});
  EXPECT_EQ(Location(browser.SignIn()), "/");
  EXPECT_EQ(browser.Get("/api/auth/me").status, 200);

  // A hung authority: one login checks it and a few wait for that check; the
  // others take the last outcome at once (the authority answered), so the
  // waiting-handler threads stay free for everybody else.
  authority.Hang();
  host.Advance(account::kAuthorityRecheckInterval);
  constexpr std::size_t kLogins = platform::http::kWaitingHandlerThreads + 8;
  const std::string refused = "/login?error=Auth.ProviderUnavailable";
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> outcomes(kLogins);
  std::vector<SteadyClock::time_point> ended(kLogins);
  std::vector<SteadyClock::duration> took(kLogins);
  std::vector<std::thread> logins;
  for (std::size_t i = 0; i < kLogins; ++i) {
    logins.emplace_back([&, i] {
      TestBrowser tab(host.Origin(), authority.CaPath());
      const auto start = SteadyClock::now();
      const auto login = tab.Get("/api/auth/login");
      std::lock_guard lock(mutex);
      ended[i] = SteadyClock::now();
      took[i] = ended[i] - start;
      outcomes[i] = SendsToTheAuthority(login, authority) ? "authority" : Location(login);
      answered.notify_all();
    });
  }
  {
    // Once a login was answered from the last outcome the check is under way:
    // a request that needs a waiting-handler thread is answered meanwhile.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(outcomes.begin(), outcomes.end(), "authority") != outcomes.end();
    }));
  }
  TestBrowser other(host.Origin(), authority.CaPath());
  EXPECT_EQ(other.Get("/api/auth/me").status, 401);
  const auto otherAnswered = SteadyClock::now();
  for (auto& login : logins) login.join();
  std::optional<SteadyClock::time_point> checked;
  for (std::size_t i = 0; i < kLogins; ++i) {
    EXPECT_LT(took[i], account::kAuthorityProbeTimeout + std::chrono::seconds(2)) << "login " << i;
    if (outcomes[i] == refused) {
      checked = checked ? std::max(*checked, ended[i]) : ended[i];
    } else {
      EXPECT_EQ(outcomes[i], "authority") << "login " << i;
    }
  }
  ASSERT_TRUE(checked) << "no login was refused while the authority hung";
  EXPECT_LT(otherAnswered, *checked);
  // The check's outcome stands for the interval: refused at once.
  const auto again = SteadyClock::now();
  EXPECT_EQ(Location(browser.Get("/api/auth/login")), refused);
  EXPECT_LT(SteadyClock::now() - again, account::kAuthorityProbeTimeout);
  authority.Resume();
}

}  // namespace
}  // namespace web::service
