#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "AccountHost.h"
#include "SourceClient.h"
#include "TestBrowser.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Bytes.h"
#include "platform/http/Headers.h"
#include "platform/logging/CaptureSink.h"
#include "support/OidcServer.h"
#include "support/WaitFor.h"
#include "web/account/PkceStateStore.h"
#include "web/account/SetupPinStore.h"
#include "web/db/TransactionFilter.h"
#include "web/db/UnitOfWork.h"
#include "web/host/ClaimsPrincipalExtensions.h"

namespace web::service {
namespace {

namespace json = boost::json;
using platform::http::ClientResponse;
using relay_test_support::OidcServer;
using testing::AccountHost;
using testing::SourceClient;
using testing::TestBrowser;

constexpr const char* kOperator = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOther = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
constexpr const char* kStranger = "f0e1d2c3-b4a5-4697-8879-6a5b4c3d2e1f";
constexpr const char* kBystander = "5d4c3b2a-1908-4f7e-8d6c-5b4a39281706";

std::string Location(const ClientResponse& response) {
  const auto location = response.headers.Get("Location");
  return location ? std::string(*location) : std::string("<no Location>");
}

std::string LoginError(std::string_view code) { return "/login?error=" + std::string(code); }

json::object Me(TestBrowser& browser) {
  const auto me = browser.Get("/api/auth/me");
  EXPECT_EQ(me.status, 200) << me.body;
  if (me.status != 200) return {};
  return json::parse(me.body).as_object();
}

std::vector<std::string> Permissions(const json::object& me) {
  std::vector<std::string> out;
  if (!me.contains("permissions")) return out;
  for (const auto& p : me.at("permissions").as_array()) out.emplace_back(p.as_string());
  return out;
}

const std::vector<std::string> kAllFive{"users.manage", "terminal.access", "dashboard.access",
                                        "players.manage", "settings.manage"};

class AccountRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { oidc_ = &OidcServer::Shared(); }

  AccountRoutesTest()
      : host_(*oidc_, ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}

  TestBrowser Browser() { return TestBrowser(host_.Origin(), oidc_->CaPath()); }

  // The next code the authority exchanges names this subject.
  static void NextSubject(const std::string& subject, const json::value& name = "Someone") {
    json::object claims{{"sub", subject}, {"name", name}};
    oidc_->SetNextTokenClaims(claims);
  }

  ClientResponse SignInAs(TestBrowser& browser, const std::string& subject,
                          const json::value& name = "Someone") {
    NextSubject(subject, name);
    return browser.SignIn();
  }

  // PIN, sign-in and the first superuser.
  TestBrowser SetUpOperator() {
    auto browser = Browser();
    EXPECT_EQ(browser.Post("/api/setup/verify-pin", R"({"pin":")" + host_.Pin() + R"("})").status,
              200);
    const auto callback = SignInAs(browser, kOperator, "Operator");
    EXPECT_EQ(callback.status, 302);
    EXPECT_EQ(Location(callback), "/");
    return browser;
  }

  // kOther made an administrator by `admin` with the dashboard right alone,
  // then signed in in `user`.
  void SignInOtherWithTheDashboard(TestBrowser& admin, TestBrowser& user) {
    const std::string other = std::string("/api/users/") + kOther;
    ASSERT_EQ(admin.Post(other + "/admin").status, 200);
    ASSERT_EQ(admin.Put(other + "/permissions", R"({"permissions":["dashboard.access"]})").status,
              200);
    ASSERT_EQ(Location(SignInAs(user, kOther, "Other")), "/");
  }

  // A forged ID token (no signature) with the claims of a good one, changed by `change`.
  static std::string IdToken(const json::object& change) {
    json::object claims{{"sub", kStranger}, {"aud", "admin-panel"}};
    for (const auto& [k, v] : change) claims[k] = v;
    return oidc_->ForgeToken("none", claims);
  }

  static inline OidcServer* oidc_ = nullptr;
  AccountHost host_;
};

TEST_F(AccountRoutesTest, FirstRunSetupMakesTheOperatorSuperuserAndClosesSetup) {
  ASSERT_EQ(host_.Pin().size(), 6u);
  auto browser = Browser();
  EXPECT_EQ(browser.Get("/api/setup/status").body, R"({"initialized":false})");

  std::string wrong = host_.Pin();
  wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
  const auto refused = browser.Post("/api/setup/verify-pin", R"({"pin":")" + wrong + R"("})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"Code":"Setup.InvalidPin"})");
  EXPECT_FALSE(browser.Cookie("quorvin_setup"));

  const auto accepted =
      browser.Post("/api/setup/verify-pin", R"({"pin":")" + host_.Pin() + R"("})");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, "");
  const auto setupCookie = browser.Cookie("quorvin_setup");
  ASSERT_TRUE(setupCookie);

  // The authority's subject in braces and upper case is stored in the canonical form.
  const auto login = browser.Get("/api/auth/login");
  ASSERT_EQ(login.status, 302);
  EXPECT_EQ(Location(login).rfind(oidc_->Issuer() + "/connect/authorize?client_id=admin-panel&", 0),
            0u)
      << Location(login);
  ASSERT_TRUE(browser.Cookie("quorvin_login"));
  oidc_->SetNextTokenClaims({{"sub", "{6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B}"},
                             {"name", "Operator"},
                             {"picture", "https://images.example/operator.png"}});
  const auto callback = browser.FollowAuthority(Location(login));
  EXPECT_EQ(callback.status, 302);
  EXPECT_EQ(Location(callback), "/");
  EXPECT_TRUE(browser.Cookie("quorvin_session"));
  EXPECT_FALSE(browser.Cookie("quorvin_setup"));
  EXPECT_FALSE(browser.Cookie("quorvin_login"));

  const auto me = Me(browser);
  EXPECT_EQ(me.at("subjectId").as_string(), kOperator);
  EXPECT_EQ(me.at("username").as_string(), "Operator");
  EXPECT_EQ(me.at("avatarUrl").as_string(), "https://images.example/operator.png");
  EXPECT_TRUE(me.at("isSuperuser").as_bool());
  EXPECT_TRUE(me.at("isActive").as_bool());
  EXPECT_EQ(Permissions(me), kAllFive);
  {
    auto db = host_.Database();
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM UserPermissions").getInt(), 5);
  }

  EXPECT_EQ(browser.Get("/api/setup/status").body, R"({"initialized":true})");
  const auto closed = browser.Post("/api/setup/verify-pin", R"({"pin":")" + host_.Pin() + R"("})");
  EXPECT_EQ(closed.status, 409);
  EXPECT_EQ(closed.body, R"({"code":"Setup.AlreadyInitialized"})");

  // The used setup cookie makes nobody else a superuser.
  auto late = Browser();
  late.SetCookie("quorvin_setup", *setupCookie);
  EXPECT_EQ(Location(SignInAs(late, kOther)), LoginError("Auth.UserNotFound"));

  const auto logout = browser.Post("/api/auth/logout", "{}");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "");
  EXPECT_FALSE(browser.Cookie("quorvin_session"));
  EXPECT_EQ(browser.Get("/api/auth/me").status, 401);
  EXPECT_EQ(Browser().Post("/api/auth/logout").status, 200);
}

TEST_F(AccountRoutesTest, CallbackRefusalsRedirectToTheLoginPageWithTheirCode) {
  auto browser = Browser();
  const auto callback = [&](const std::string& query) {
    return Location(browser.Get("/api/auth/callback" + query));
  };
  EXPECT_EQ(callback(""), LoginError("Auth.MissingParams"));
  EXPECT_EQ(callback("?code=abc"), LoginError("Auth.MissingParams"));
  EXPECT_EQ(callback("?code=&state=xyz"), LoginError("Auth.MissingParams"));
  EXPECT_EQ(callback("?error=access_denied&error_description=User%20said%20no%20%26%20left"),
            LoginError("User%20said%20no%20%26%20left"));
  EXPECT_EQ(callback("?error=access_denied&error_description="), LoginError("access_denied"));
  // Whatever the authority says stays a query value on our own page.
  EXPECT_EQ(callback("?error=https%3A%2F%2Fevil.example%2F%3Fx%3D1"),
            LoginError("https%3A%2F%2Fevil.example%2F%3Fx%3D1"));
  EXPECT_EQ(callback("?code=abc&state=never-issued"), LoginError("Auth.InvalidState"));

  // A used state is refused, also when its first use failed later on.
  const auto login = browser.Get("/api/auth/login");
  const auto first = browser.FollowAuthority(Location(login));
  EXPECT_EQ(Location(first), LoginError("Auth.InvalidIdToken"));  // the authority's "johndoe"
  const auto query = Location(login).substr(Location(login).find("&state=") + 7);
  const auto state = query.substr(0, query.find('&'));
  EXPECT_EQ(callback("?code=abc&state=" + state), LoginError("Auth.InvalidState"));

  // A state started by another browser cannot be completed here.
  auto attacker = Browser();
  const auto attackerLogin = attacker.Get("/api/auth/login");
  EXPECT_EQ(Location(browser.FollowAuthority(Location(attackerLogin))),
            LoginError("Auth.InvalidState"));

  // Ten minutes and a second after its login the state has gone stale.
  const auto stale = browser.Get("/api/auth/login");
  host_.Advance(std::chrono::seconds(601));
  EXPECT_EQ(Location(browser.FollowAuthority(Location(stale))), LoginError("Auth.InvalidState"));
}

TEST_F(AccountRoutesTest, TokenAnswersAndIdTokensThatSignNobodyIn) {
  auto browser = Browser();
  const auto signIn = [&] { return Location(browser.SignIn()); };

  oidc_->SetNextTokenResponse(
      400, {},
      json::object{{"error", "invalid_grant"}, {"error_description", "Code expired & gone"}});
  EXPECT_EQ(signIn(), LoginError("Code%20expired%20%26%20gone"));
  oidc_->SetNextTokenResponse(400, {}, json::object{{"error", "invalid_grant"}});
  EXPECT_EQ(signIn(), LoginError("invalid_grant"));
  oidc_->SetNextTokenResponse(0, {{"id_token", nullptr}});
  EXPECT_EQ(signIn(), LoginError("Auth.TokenExchangeFailed"));
  oidc_->SetNextTokenResponse(0, {}, json::value("not a token answer"));
  EXPECT_EQ(signIn(), LoginError("Auth.TokenExchangeFailed"));
  oidc_->SetNextTokenResponse(0, {}, json::array{1, 2});
  EXPECT_EQ(signIn(), LoginError("Auth.TokenExchangeFailed"));

  const auto payload = [](std::string_view text) {
    return "e30." + platform::crypto::Base64UrlEncode(platform::crypto::AsBytes(text)) + ".sig";
  };
  const std::vector<std::pair<std::string, std::string>> refused{
      {"two parts", "e30.e30"},
      {"four parts", "e30.e30.e30.e30"},
      {"payload not base64url", "e30.!!!.sig"},
      {"payload not JSON", payload("not json")},
      {"payload a JSON array", payload("[1]")},
      {"sub not a GUID", IdToken({{"sub", "johndoe"}})},
      {"no sub", IdToken({{"sub", nullptr}})},
      {"another issuer", IdToken({{"iss", "https://elsewhere.example"}})},
      {"no issuer", IdToken({{"iss", nullptr}})},
      {"another audience", IdToken({{"aud", "gameserver-api"}})},
      {"no audience", IdToken({{"aud", nullptr}})},
      {"expired", IdToken({{"exp", 1000}})},
      {"no expiry", IdToken({{"exp", nullptr}})},
      {"name not a text", IdToken({{"name", 5}})},
  };
  for (const auto& [what, token] : refused) {
    oidc_->SetNextTokenResponse(0, {{"id_token", token}});
    EXPECT_EQ(signIn(), LoginError("Auth.InvalidIdToken")) << what;
  }
  // The same forged form with good claims passes every check of the token.
  oidc_->SetNextTokenResponse(0,
                              {{"id_token", IdToken({{"aud", json::array{"x", "admin-panel"}}})}});
  EXPECT_EQ(signIn(), LoginError("Auth.UserNotFound"));
}

TEST_F(AccountRoutesTest, SignInOfExistingAccountsUpdatesOrRefusesThem) {
  auto operatorBrowser = SetUpOperator();
  ASSERT_EQ(operatorBrowser.Post(std::string("/api/users/") + kOther + "/admin").status, 200);
  {
    auto db = host_.Database();
    db.exec(std::string("UPDATE Users SET IsActive = 0 WHERE SubjectId = '") + kOther + "'");
  }
  auto other = Browser();
  EXPECT_EQ(Location(SignInAs(other, kOther, "Renamed")), LoginError("Auth.AccountDisabled"));
  EXPECT_FALSE(other.Cookie("quorvin_session"));
  {
    // The refused sign-in still recorded its login (the transaction commits redirects too).
    auto db = host_.Database();
    EXPECT_EQ(
        db.execAndGet(std::string("SELECT Username FROM Users WHERE SubjectId = '") + kOther + "'")
            .getString(),
        "Renamed");
    db.exec(std::string("UPDATE Users SET IsActive = 1 WHERE SubjectId = '") + kOther + "'");
  }
  // Without a name the account is "Unknown" and the seen player has no nickname.
  const auto signedIn = SignInAs(other, kOther, nullptr);
  EXPECT_EQ(Location(signedIn), "/");
  const auto me = Me(other);
  EXPECT_EQ(me.at("username").as_string(), "Unknown");
  EXPECT_FALSE(me.at("isSuperuser").as_bool());
  EXPECT_EQ(Permissions(me), std::vector<std::string>{"users.manage"});
  auto db = host_.Database();
  SQLite::Statement seen(db, "SELECT Nickname, JoinCount FROM GamePlayers WHERE UserGuid = ?");
  seen.bind(1, kOther);
  ASSERT_TRUE(seen.executeStep());
  EXPECT_TRUE(seen.getColumn(0).isNull());
  EXPECT_EQ(seen.getColumn(1).getInt(), 0);
}

TEST_F(AccountRoutesTest, SetupPromotesAnExistingRowAndOnlyTheLatestSetupCookieCounts) {
  {
    // An account that reached the database before setup finished.
    auto db = host_.Database();
    db.exec(std::string("INSERT INTO Users (SubjectId, Username) VALUES ('") + kOperator +
            "', 'Early')");
  }
  auto first = Browser();
  auto second = Browser();
  const std::string pin = R"({"pin":")" + host_.Pin() + R"("})";
  ASSERT_EQ(first.Post("/api/setup/verify-pin", pin).status, 200);
  ASSERT_EQ(second.Post("/api/setup/verify-pin", pin).status, 200);
  EXPECT_NE(first.Cookie("quorvin_setup"), second.Cookie("quorvin_setup"));
  EXPECT_EQ(Location(SignInAs(first, kOther)), LoginError("Auth.UserNotFound"));
  EXPECT_EQ(Browser().Get("/api/setup/status").body, R"({"initialized":false})");

  EXPECT_EQ(Location(SignInAs(second, kOperator, "Operator")), "/");
  const auto me = Me(second);
  EXPECT_TRUE(me.at("isSuperuser").as_bool());
  EXPECT_EQ(me.at("username").as_string(), "Operator");
  EXPECT_EQ(Permissions(me), kAllFive);
  auto db = host_.Database();
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM Users").getInt(), 1);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM UserPermissions").getInt(), 5);
}

// Rights changed by another process (here: the database edited directly)
// reach a live session at its next stamp check, ten minutes on.
TEST_F(AccountRoutesTest, RightsChangedElsewhereReachALiveSessionAtItsNextStampCheck) {
  auto admin = SetUpOperator();
  const std::string other = std::string("/api/users/") + kOther;
  auto user = Browser();
  ASSERT_NO_FATAL_FAILURE(SignInOtherWithTheDashboard(admin, user));
  EXPECT_EQ(Permissions(Me(user)), std::vector<std::string>{"dashboard.access"});
  EXPECT_EQ(user.Get("/api/users").status, 403);

  {
    auto db = host_.Database();
    db.exec(std::string("INSERT INTO UserPermissions (UserId, Permission) SELECT Id, "
                        "'users.manage' FROM Users WHERE SubjectId = '") +
            kOther + "'");
    db.exec(std::string("UPDATE Users SET SecurityStamp = 'elsewhere' WHERE SubjectId = '") +
            kOther + "'");
  }
  // Until the check is due the session keeps what it was issued with.
  EXPECT_EQ(Permissions(Me(user)), std::vector<std::string>{"dashboard.access"});
  EXPECT_EQ(user.Get("/api/users").status, 403);

  host_.Advance(std::chrono::minutes(10));
  const auto before = user.Cookie("quorvin_session");
  EXPECT_EQ(Permissions(Me(user)), (std::vector<std::string>{"dashboard.access", "users.manage"}));
  EXPECT_NE(user.Cookie("quorvin_session"), before);  // renewed with the new claims
  EXPECT_EQ(user.Get("/api/users").status, 200);
}

// Rights changed through this server reach the session at its next request.
// Used to happen: each route kept answering with the rights the cookie was
// issued with for up to ten minutes (the players route 200 for 603 s after a
// revocation; a removed administrator kicked a player 0.45 s after the
// removal). Must happen: revoked, demoted or removed, the user's next request
// is checked against the row and refused or rebuilt with the new rights,
// while another administrator's session is not checked again.
TEST_F(AccountRoutesTest, RightsTakenHereHoldAtTheSessionsNextRequest) {
  auto admin = SetUpOperator();
  const std::string other = std::string("/api/users/") + kOther;
  auto user = Browser();
  ASSERT_NO_FATAL_FAILURE(SignInOtherWithTheDashboard(admin, user));
  const std::string third = std::string("/api/users/") + kBystander;
  auto bystander = Browser();
  ASSERT_EQ(admin.Post(third + "/admin").status, 200);
  ASSERT_EQ(admin.Put(third + "/permissions", R"({"permissions":["dashboard.access"]})").status,
            200);
  ASSERT_EQ(Location(SignInAs(bystander, kBystander, "Bystander")), "/");
  const auto bystanderCookie = bystander.Cookie("quorvin_session");
  const auto bystanderStays = [&] {
    EXPECT_EQ(bystander.Get("/api/admin/status").status, 200);
    EXPECT_EQ(bystander.Cookie("quorvin_session"), bystanderCookie);  // not checked again
  };
  const std::string players = "/api/admin/game-players";
  EXPECT_EQ(user.Get(players).status, 403);

  // Granted: the next request is rebuilt with the right.
  ASSERT_EQ(admin.Put(other + "/permissions", R"({"permissions":["players.manage"]})").status, 200);
  EXPECT_EQ(user.Get(players).status, 200);

  // Revoked.
  ASSERT_EQ(admin.Put(other + "/permissions", R"({"permissions":[]})").status, 200);
  EXPECT_EQ(user.Get(players).status, 403);
  EXPECT_TRUE(Permissions(Me(user)).empty());
  bystanderStays();

  // Made superuser, then the flag dropped.
  ASSERT_EQ(admin.Put(other + "/superuser", R"({"isSuperuser":true})").status, 200);
  EXPECT_EQ(user.Get("/api/admin/settings").status, 200);
  ASSERT_EQ(admin.Put(other + "/superuser", R"({"isSuperuser":false})").status, 200);
  EXPECT_EQ(user.Get("/api/admin/settings").status, 403);
  EXPECT_EQ(user.Get(players).status, 403);
  bystanderStays();

  // Removed.
  ASSERT_EQ(admin.Put(other + "/permissions", R"({"permissions":["players.manage"]})").status, 200);
  EXPECT_EQ(user.Get(players).status, 200);
  ASSERT_EQ(admin.Delete(other + "/admin").status, 204);
  EXPECT_EQ(user.Get(players).status, 401);
  EXPECT_EQ(user.Get("/api/auth/me").status, 401);
  bystanderStays();
}

// Writes beside a sign-in callback whose token exchange is slow, on a file
// that cannot grow (as on a full disk). Used to happen: the callback held the
// write turn through its exchange and the writes behind it joined its batch;
// none was answered before the exchange ended, and the ban too big to fit took
// the whole batch down: the whitelist write, the ban and the callback all
// answered 500 and the whitelist row was gone. Must happen: the whitelist
// write is answered while the exchange is still in flight, only the ban
// fails (507 "Server.DiskFull": nothing of it was written), and the callback
// signs in.
TEST_F(AccountRoutesTest, WritesBesideASlowSignInAreAnsweredAloneAndFailAlone) {
  using namespace std::chrono_literals;
  const std::string listed = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c21";
  const std::string banned = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c22";
  auto admin = SetUpOperator();
  const auto session = admin.Cookie("quorvin_session");
  ASSERT_TRUE(session);
  host_.Database().exec("INSERT INTO GamePlayers (UserGuid, Nickname) VALUES ('" + listed +
                        "', 'Listed'), ('" + banned + "', 'Banned')");
  {
    web::db::UnitOfWork uow(
        web::db::ParseConnectionString(host::DefaultConnectionString(host_.Folder())));
    web::db::TransactionFilter::InvokeAsync(uow, [&] {
      const auto pages = uow.Connection().execAndGet("PRAGMA page_count").getInt();
      uow.Connection().exec("PRAGMA max_page_count = " + std::to_string(pages + 2));
    });
  }

  oidc_->DelayTokenAnswers(3s, 1);
  auto signingIn = Browser();
  ClientResponse signedIn;
  std::thread callback([&] { signedIn = SignInAs(signingIn, kOperator, "Operator"); });
  ASSERT_TRUE(test_support::WaitFor([&] { return oidc_->HeldTokenAnswers() == 1; }));

  auto banner = Browser();
  banner.SetCookie("quorvin_session", *session);
  auto lister = Browser();
  lister.SetCookie("quorvin_session", *session);
  auto ban = std::async(std::launch::async, [&] {
    return banner.Post("/api/admin/game-players/" + banned + "/ban",
                       R"({"reason":")" + std::string(900 * 1024, 'x') + R"("})");
  });
  const auto start = std::chrono::steady_clock::now();
  const auto listing = lister.Post("/api/admin/game-players/" + listed + "/whitelist", "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(listing.status, 204) << listing.body;
  EXPECT_EQ(oidc_->HeldTokenAnswers(), 1) << "answered only after the exchange";
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const auto refused = ban.get();
  EXPECT_EQ(refused.status, 507);
  EXPECT_EQ(refused.body, R"({"code":"Server.DiskFull"})");
  callback.join();
  EXPECT_EQ(signedIn.status, 302);
  EXPECT_EQ(Location(signedIn), "/");
  auto db = host_.Database();
  EXPECT_EQ(
      db.execAndGet("SELECT COUNT(*) FROM WhitelistedPlayers WHERE UserGuid = '" + listed + "'")
          .getInt(),
      1);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM BannedPlayers").getInt(), 0);
}

// The status route is answered on the connection's I/O thread unless the
// session's stamp check is due; the request then goes to the waiting pool,
// and the cookie opened to decide that is the one the check judges. A due
// check must still read the account: a removed one ends its session there, a
// live one gets a renewed cookie. (Removed by another process: a removal
// through this server is checked at once.)
TEST_F(AccountRoutesTest, ADueStampCheckOnARouteThatDoesNotWaitStillReadsTheAccount) {
  auto admin = SetUpOperator();
  auto user = Browser();
  ASSERT_NO_FATAL_FAILURE(SignInOtherWithTheDashboard(admin, user));
  EXPECT_EQ(user.Get("/api/admin/status").status, 200);
  host_.Database().exec(std::string("DELETE FROM Users WHERE SubjectId = '") + kOther + "'");
  // Not due yet: the route reads nothing of the account.
  EXPECT_EQ(user.Get("/api/admin/status").status, 200);

  host_.Advance(std::chrono::minutes(10));
  const auto before = admin.Cookie("quorvin_session");
  EXPECT_EQ(admin.Get("/api/admin/status").status, 200);
  EXPECT_NE(admin.Cookie("quorvin_session"), before);
  EXPECT_EQ(user.Get("/api/admin/status").status, 401);
}

TEST_F(AccountRoutesTest, UserRoutesAnswerThroughTheRealPipeline) {
  EXPECT_EQ(Browser().Get("/api/users").status, 401);
  auto admin = SetUpOperator();
  const std::string self = std::string("/api/users/") + kOperator;
  const std::string other = std::string("/api/users/") + kOther;

  EXPECT_EQ(admin.Get(other).status, 404);
  EXPECT_EQ(admin.Get(other).body, "");
  EXPECT_EQ(admin.Post(other + "/admin").status, 200);
  const auto list = admin.Get("/api/users");
  ASSERT_EQ(list.status, 200);
  const auto users = json::parse(list.body).as_array();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].at("subjectId").as_string(), kOperator);
  EXPECT_EQ(users[1].at("username").as_string(), kOther);
  // Braces and upper case name the same user.
  EXPECT_EQ(admin.Get("/api/users/{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}").status, 200);
  EXPECT_EQ(admin.Get("/api/users/not-a-guid").status, 404);

  EXPECT_EQ(admin.Delete(self).body, R"({"code":"Users.CannotDeleteSelf"})");
  EXPECT_EQ(admin.Put(other + "/permissions", R"({"permissions":["Users.Manage"]})").body,
            R"({"code":"Users.InvalidPermissions"})");
  EXPECT_EQ(admin.Put(other + "/permissions", "{}").body,
            R"({"code":"Users.PermissionsRequired"})");
  EXPECT_EQ(admin.Send("PUT", other + "/permissions", "").status, 400);
  EXPECT_EQ(admin.Put(self + "/superuser", R"({"isSuperuser":false})").body,
            R"({"code":"Users.CannotModifyOwnSuperuser"})");
  EXPECT_EQ(admin.Put(other + "/superuser", R"({"isSuperuser":true})").status, 200);
  EXPECT_EQ(admin.Delete(other).body, R"({"code":"Users.CannotDeleteSuperuser"})");
  EXPECT_EQ(admin.Delete(other + "/admin").body,
            R"({"code":"Users.CannotModifySuperuserPermissions"})");
  EXPECT_EQ(admin.Put(other + "/superuser", R"({"isSuperuser":false})").status, 200);
  EXPECT_EQ(admin.Delete(other).status, 204);
  EXPECT_EQ(admin.Get(other).status, 404);
  EXPECT_EQ(admin.Delete(other + "/admin").status, 404);
}

TEST_F(AccountRoutesTest, TheNinthPinAttemptOfAMinuteIsRateLimited) {
  auto browser = Browser();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(browser.Post("/api/setup/verify-pin", R"({"pin":"x"})").status, 403) << i;
  }
  const auto limited = browser.Post("/api/setup/verify-pin", R"({"pin":")" + host_.Pin() + R"("})");
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(browser.Cookie("quorvin_setup"));
}

TEST_F(AccountRoutesTest, AHandlerThatThrowsInsideTheTransactionLeavesNoChange) {
  {
    auto db = host_.Database();
    db.exec(
        "CREATE TRIGGER FailSeen BEFORE INSERT ON GamePlayers BEGIN "
        "SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  auto browser = Browser();
  ASSERT_EQ(browser.Post("/api/setup/verify-pin", R"({"pin":")" + host_.Pin() + R"("})").status,
            200);
  EXPECT_EQ(SignInAs(browser, kOperator).status, 500);
  {
    auto db = host_.Database();
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM Users").getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM UserPermissions").getInt(), 0);
    db.exec("DROP TRIGGER FailSeen");
  }
  // Setup is still open: a new PIN entry and sign-in finish it.
  auto admin = SetUpOperator();
  ASSERT_EQ(admin.Post(std::string("/api/users/") + kOther + "/admin").status, 200);
  std::string stamp;
  {
    auto db = host_.Database();
    stamp = db.execAndGet(std::string("SELECT SecurityStamp FROM Users WHERE SubjectId = '") +
                          kOther + "'")
                .getString();
    db.exec(
        "CREATE TRIGGER FailStamp BEFORE UPDATE OF SecurityStamp ON Users BEGIN "
        "SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  EXPECT_EQ(admin
                .Put(std::string("/api/users/") + kOther + "/permissions",
                     R"({"permissions":["players.manage"]})")
                .status,
            500);
  auto db = host_.Database();
  EXPECT_EQ(db.execAndGet("SELECT Permission FROM UserPermissions p JOIN Users u ON u.Id = "
                          "p.UserId WHERE u.SubjectId = '" +
                          std::string(kOther) + "'")
                .getString(),
            "users.manage");
  EXPECT_EQ(db.execAndGet(std::string("SELECT SecurityStamp FROM Users WHERE SubjectId = '") +
                          kOther + "'")
                .getString(),
            stamp);
}

}  // namespace
}  // namespace web::service

namespace web::service {
namespace {

// Regression: 4,096 anonymous GET /api/auth/login from one address used to
// push every pending sign-in out of the login store, so a genuine operator
// who started signing in before the flood came back to "Auth.InvalidState".
// The flood must cost only its own source's attempts.
TEST_F(AccountRoutesTest, AFloodOfLoginsFromOneAddressLeavesOthersSignInsPending) {
  auto browser = Browser();
  ASSERT_EQ(browser.Post("/api/setup/verify-pin", R"({"pin":")" + host_.Pin() + R"("})").status,
            200);
  const auto login = browser.Get("/api/auth/login");
  ASSERT_EQ(login.status, 302);

  // The flood comes over several connections at once, as a real one would.
  constexpr std::size_t kConnections = 8;
  constexpr std::size_t kEach = (account::kMaxPendingLogins + 8 + kConnections - 1) / kConnections;
  std::atomic<std::size_t> refused{0};
  {
    std::vector<std::jthread> senders;
    for (std::size_t c = 0; c < kConnections; ++c) {
      senders.emplace_back([&] {
        SourceClient flood("127.0.0.2", host_.Port());
        for (std::size_t i = 0; i < kEach; ++i) {
          try {
            if (flood.Send("GET", "/api/auth/login").status != 302) ++refused;
          } catch (const std::exception&) {
            ++refused;
          }
        }
      });
    }
  }
  ASSERT_EQ(refused.load(), 0u);
  NextSubject(kOperator, "Operator");
  const auto callback = browser.FollowAuthority(Location(login));
  EXPECT_EQ(callback.status, 302);
  EXPECT_EQ(Location(callback), "/");
  EXPECT_EQ(Me(browser).at("subjectId").as_string(), kOperator);
}

// Regression: PIN guesses were limited per address only, so 50 loopback
// addresses made 400 guesses in under a second with no refusal. The whole
// process now has a failure budget: after 10 failures each further one pauses
// the check (429 with Retry-After, even for the right PIN), and the 100th
// locks setup until restart (403 "Setup.Locked", even for the right PIN).
// Every wrong PIN is logged with the address, never with the PIN.
TEST_F(AccountRoutesTest, PinGuessesFromManyAddressesExhaustOneBudgetAndLockSetup) {
  const std::string right = host_.Pin();
  ASSERT_EQ(right.size(), 6u);
  const std::string wrong = right == "000000" ? "000001" : "000000";
  const auto body = [](const std::string& pin) { return R"({"pin":")" + pin + R"("})"; };
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  int next = 0;
  // A fresh address each time, so the per-address limit never applies.
  const auto guess = [&](const std::string& pin) {
    const int n = next++;
    SourceClient caller("127.0." + std::to_string(10 + n / 200) + "." + std::to_string(1 + n % 200),
                        host_.Port());
    return caller.Send("POST", "/api/setup/verify-pin", json, body(pin));
  };
  platform::logging::ScopedCapture capture;
  for (int i = 1; i <= account::kSetupPinFreeFailures; ++i) {
    const auto r = guess(wrong);
    ASSERT_EQ(r.status, 403) << i;
    EXPECT_EQ(r.body, R"({"Code":"Setup.InvalidPin"})");
  }
  ASSERT_EQ(guess(wrong).status, 403);  // the 11th failure starts a pause
  const auto paused = guess(right);
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(paused.body, R"({"Code":"RateLimit.Exceeded"})");
  EXPECT_FALSE(std::string(paused.headers["Retry-After"]).empty());

  int failures = account::kSetupPinFreeFailures + 1;
  int pauses = 0;
  while (failures < account::kSetupPinLockFailures) {
    const auto r = guess(wrong);
    if (r.status == 429) {
      ++pauses;
      ASSERT_LE(std::stoi(std::string(r.headers["Retry-After"])), 60);
      host_.Advance(std::chrono::seconds(61));
      continue;
    }
    ASSERT_EQ(r.status, 403);
    ++failures;
  }
  EXPECT_GT(pauses, 0);
  const auto locked = guess(right);
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body, R"({"Code":"Setup.Locked"})");
  host_.Advance(std::chrono::hours(24));
  EXPECT_EQ(guess(right).body, R"({"Code":"Setup.Locked"})");
  auto browser = Browser();
  EXPECT_FALSE(browser.Cookie("quorvin_setup"));

  const auto refusals = capture->WithTemplate(
      "Setup PIN refused for {IpAddress}: {Failures} failed attempts of {Limit}");
  EXPECT_EQ(refusals.size(), static_cast<std::size_t>(account::kSetupPinLockFailures));
  EXPECT_EQ(capture
                ->WithTemplate("Setup is locked after {Failures} failed PIN attempts; restart the "
                               "server to draw a new PIN")
                .size(),
            1u);
  for (const auto& line : capture->Messages()) {
    EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    EXPECT_EQ(line.find(right), std::string::npos) << line;
  }
}

// Regression: a cookie-bearing form post from another origin (a page on
// another port of the same host gets the SameSite=Lax cookie sent) made an
// administrator, and a text/plain post kicked a player. An unsafe request with
// the session cookie and a foreign Origin is now refused with 403 before it
// runs; our own origin, a configured CORS origin, and requests without Origin
// or without the session cookie keep working.
TEST_F(AccountRoutesTest, CookieRequestsFromAForeignOriginAreRefused) {
  const std::string corsOrigin = "http://panel.example:8443";
  AccountHost host(*oidc_, "origin-check", {corsOrigin});
  TestBrowser browser(host.Origin(), oidc_->CaPath());
  ASSERT_EQ(browser.Post("/api/setup/verify-pin", R"({"pin":")" + host.Pin() + R"("})").status,
            200);
  NextSubject(kOperator, "Operator");
  ASSERT_EQ(Location(browser.SignIn()), "/");
  const auto session = browser.Cookie("quorvin_session");
  ASSERT_TRUE(session);
  const std::string cookie = "quorvin_session=" + *session;

  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::string grant = std::string("/api/users/") + kOther + "/admin";
  const std::string kick = std::string("/api/admin/game-players/") + kStranger + "/kick";
  const std::string form = "application/x-www-form-urlencoded";
  const std::vector<Case> refused{
      {"form post from another port",
       "POST",
       grant,
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}, {"Content-Type", form}},
       403},
      {"text/plain post",
       "POST",
       kick,
       {{"Cookie", cookie}, {"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}},
       403},
      {"opaque origin", "DELETE", grant, {{"Cookie", cookie}, {"Origin", "null"}}, 403},
      {"other scheme",
       "POST",
       grant,
       {{"Cookie", cookie}, {"Origin", "https" + host.Origin().substr(4)}},
       403},
  };
  SourceClient client("127.0.0.1", host.Port());
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto reply = client.Send(c.method, c.path, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, "");
  }
  // Nothing happened: the other user is still no administrator.
  EXPECT_EQ(browser.Get(std::string("/api/users/") + kOther).status, 404);

  const std::vector<Case> admitted{
      {"own origin", "POST", grant, {{"Cookie", cookie}, {"Origin", host.Origin()}}, 200},
      {"configured CORS origin",
       "DELETE",
       grant,
       {{"Cookie", cookie}, {"Origin", corsOrigin}},
       204},
      {"no Origin", "POST", grant, {{"Cookie", cookie}}, 200},
      {"safe method", "GET", "/api/auth/me", {{"Cookie", cookie}, {"Origin", "http://evil"}}, 200},
      {"no session cookie", "POST", "/api/auth/logout", {{"Origin", "http://evil.example"}}, 200},
  };
  for (const auto& c : admitted) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(client.Send(c.method, c.path, c.headers).status, c.status);
  }
}

// Regression: a 2,336-character avatar address made a 4,360-byte session
// cookie, which browsers drop, so that administrator could never stay signed
// in. The session's claims from the authority are bounded now: the cookie
// stays under 4,096 bytes (its whole Set-Cookie value, attributes included)
// even with both claims at their bounds, and the panel still shows the full
// address, which it reads from the user's row.
TEST_F(AccountRoutesTest, TheSessionCookieStaysUnderTheBrowsersLimit) {
  struct Case {
    const char* what;
    std::string name;
    std::string picture;
  };
  std::string longName;
  for (int i = 0; i < 1500; ++i) longName += "\xc3\xa9";  // 3,000 bytes of "é"
  const std::vector<Case> cases{
      {"huge avatar", "Operator", "https://cdn.example/" + std::string(2316, 'a')},
      {"huge name and avatar", longName, "https://cdn.example/" + std::string(6000, 'b')},
      {"both at their bounds", std::string(host::kMaxSessionNameBytes, 'n'),
       "https://cdn.example/" + std::string(host::kMaxSessionPictureBytes - 20, 'c')},
  };
  auto browser = Browser();
  ASSERT_EQ(browser.Post("/api/setup/verify-pin", R"({"pin":")" + host_.Pin() + R"("})").status,
            200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    oidc_->SetNextTokenClaims(
        json::object{{"sub", kOperator}, {"name", c.name}, {"picture", c.picture}});
    const auto callback = browser.SignIn();
    ASSERT_EQ(Location(callback), "/");
    std::size_t cookieBytes = 0;
    for (const auto field : callback.headers.GetAll("Set-Cookie")) {
      if (field.starts_with("quorvin_session=")) cookieBytes = field.size();
    }
    EXPECT_GT(cookieBytes, 0u);
    EXPECT_LT(cookieBytes, host::kMaxSessionCookieBytes);
    const auto me = Me(browser);
    ASSERT_FALSE(me.empty());
    EXPECT_EQ(me.at("avatarUrl").as_string(), c.picture);
    EXPECT_EQ(me.at("username").as_string(), c.name);
  }
}

}  // namespace
}  // namespace web::service
