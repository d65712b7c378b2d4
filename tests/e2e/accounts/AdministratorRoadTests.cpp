/*
 * Drives one server process through two browser clients and a local sign-on authority, judging it
 * by its HTTP answers and cookies. The helpers turn a redirect, the signed-in user's record and
 * its permission list into values to compare. Each step needs the one before: the PIN from the
 * server's output opens setup, the sign-in that follows yields the superuser, and that session
 * creates and removes the second administrator.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "e2e/support/ServerProcess.h"
#include "support/OidcServer.h"
#include "web/service/TestBrowser.h"

namespace {

namespace json = boost::json;
using relay_test_support::OidcServer;
using web::service::testing::TestBrowser;

constexpr const char* kOperator = "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b9a";
constexpr const char* kColleague = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The placeholder makes a missing header show up as a readable mismatch.
std::string Location(const platform::http::ClientResponse& response) {
  const auto location = response.headers.Get("Location");
  return location ? std::string(*location) : std::string("<no Location>");
}

// A failed request is recorded here and gives an empty object, on which a later `at` throws and
// ends the test.
json::object Me(TestBrowser& browser) {
  const auto me = browser.Get("/api/auth/me");
  EXPECT_EQ(me.status, 200) << me.body;
  return me.status == 200 ? json::parse(me.body).as_object() : json::object{};
}

std::vector<std::string> Permissions(const json::object& me) {
  std::vector<std::string> out;
  if (!me.contains("permissions")) return out;
  for (const auto& p : me.at("permissions").as_array()) out.emplace_back(p.as_string());
  return out;
}

// The administrator's road on the built server: the console's PIN, the
// operator's single sign-on through a real authority, then a colleague made
// administrator and taken back. (The ten-minute session check needs a stepped
// clock and is walked by the web host's own tests.)
TEST(AccountsEndToEnd, FromTheConsolePinToManagingAnotherAdministrator) {
  OidcServer& authority = OidcServer::Shared();
  const auto port = e2e::FreePort();
  e2e::ServerFolder folder;
  json::object sso{{"Authority", authority.Issuer()}, {"CaBundlePath", authority.CaPath()}};
  json::object overrides{{"Web", json::object{{"Sso", sso}}}};
  folder.WriteConfig(e2e::ServerFolder::DefaultConfig(port, json::serialize(overrides)));
  e2e::ServerProcess server(folder);

  // The optional quote accepts a quoted or bare value, and the group keeps only the digits: `PIN:
  // "012345"` gives 012345, held as text so a leading zero survives.
  const std::regex pinPattern(R"(Admin setup PIN: "?([0-9]{6}))");
  const auto line = server.WaitForLine(pinPattern);
  ASSERT_TRUE(line) << server.Output();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(*line, match, pinPattern));
  const std::string pin = match[1];
  ASSERT_TRUE(server.WaitForOutput("Web server started")) << server.Output();

  TestBrowser admin("http://127.0.0.1:" + std::to_string(port), authority.CaPath());
  EXPECT_EQ(admin.Get("/api/setup/status").body, R"({"initialized":false})");
  ASSERT_EQ(admin.Post("/api/setup/verify-pin", R"({"pin":")" + pin + R"("})").status, 200);
  // The same browser signs in next, so this cookie goes along.
  ASSERT_TRUE(admin.Cookie("quorvin_setup"));

  // Set before the sign-in because the claims go into the next token; `sub` comes back as
  // `subjectId`.
  authority.SetNextTokenClaims({{"sub", kOperator}, {"name", "Operator"}});
  const auto signedIn = admin.SignIn();
  ASSERT_EQ(signedIn.status, 302);
  ASSERT_EQ(Location(signedIn), "/");
  const auto me = Me(admin);
  EXPECT_EQ(me.at("subjectId").as_string(), kOperator);
  EXPECT_TRUE(me.at("isSuperuser").as_bool());
  // Vector equality also fixes the order of the names.
  EXPECT_EQ(Permissions(me),
            (std::vector<std::string>{"users.manage", "terminal.access", "dashboard.access",
                                      "players.manage", "settings.manage"}));
  EXPECT_EQ(admin.Get("/api/setup/status").body, R"({"initialized":true})");
  // Once setup is done, even the correct PIN is refused.
  EXPECT_EQ(admin.Post("/api/setup/verify-pin", R"({"pin":")" + pin + R"("})").status, 409);

  const std::string colleague = std::string("/api/users/") + kColleague;
  // The grant names a subject that has not signed in to this server yet.
  ASSERT_EQ(admin.Post(colleague + "/admin").status, 200);
  TestBrowser other("http://127.0.0.1:" + std::to_string(port), authority.CaPath());
  authority.SetNextTokenClaims({{"sub", kColleague}, {"name", "Colleague"}});
  ASSERT_EQ(Location(other.SignIn()), "/");
  const auto colleagueMe = Me(other);
  EXPECT_FALSE(colleagueMe.at("isSuperuser").as_bool());
  EXPECT_EQ(Permissions(colleagueMe), std::vector<std::string>{"users.manage"});
  EXPECT_EQ(other.Get("/api/users").status, 200);
  EXPECT_EQ(other.Get("/api/admin/settings").status, 403);

  EXPECT_EQ(admin.Delete(colleague + "/admin").status, 204);
  // The colleague's browser still sends its cookie, so 401 rather than 403 shows that the session
  // itself ended. Logging out must still succeed and drop the cookie.
  EXPECT_EQ(other.Get("/api/auth/me").status, 401);
  EXPECT_EQ(admin.Get(colleague).status, 404);
  EXPECT_EQ(other.Post("/api/auth/logout").status, 200);
  EXPECT_FALSE(other.Cookie("quorvin_session"));
}

}  // namespace
