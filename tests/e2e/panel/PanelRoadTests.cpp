// The admin panel in a real browser (headless Chromium over the DevTools
// protocol) against the built server, the loopback sign-on authority and real
// game clients over UDP. The browser side is panel-road.js; this side starts
// everything and does what the browser asks for. Screenshots of every page
// land in panel-screenshots/ of the build folder, and of the open pages on failure.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "e2e/panel/BrowserScript.h"
#include "e2e/support/DiskFaults.h"
#include "e2e/support/ServerProcess.h"
#include "multiplayer/ConnectionTicket.h"
#include "platform/http/HttpClient.h"
#include "support/OidcServer.h"
#include "support/RelayTestClient.h"
#include "support/TestPaths.h"

namespace panel_e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using relay::testing::OptionsFor;
using relay::testing::RelayTestClient;

constexpr std::chrono::seconds kWait{30};
constexpr std::chrono::seconds kStopWait{30};
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kOperator = "5d0c7a21-3b4e-4f60-9a1b-2c3d4e5f6a70";
constexpr const char* kColleague = "6e1d8b32-4c5f-4a71-8b2c-3d4e5f6a7b81";
constexpr const char* kAlpha = "7f2e9c43-5d60-4b82-9c3d-4e5f6a7b8c92";
constexpr const char* kBravo = "80f3ad54-6e71-4c93-8d4e-5f6a7b8c9da3";
constexpr const char* kCharlie = "9104be65-7f82-4da4-9e5f-6a7b8c9daeb4";

platform::http::HttpClientOptions ClientOptions() {
  platform::http::HttpClientOptions options;
  options.timeout = 20s;
  return options;
}

std::filesystem::path ScreenshotFolder(const std::string& name) {
  return relay_test_support::BinaryDir() / "panel-screenshots" / name;
}

class PanelInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kChromium))
        << kChromium << " is missing: run scripts/setup.sh (Debian package chromium)";
    ASSERT_TRUE(std::filesystem::exists(relay_test_support::SourceDir() / "tests" / "support" /
                                        "node_modules" / "puppeteer-core"))
        << "tests/support/node_modules is missing puppeteer-core: run scripts/setup.sh";
    const auto built = relay_test_support::BinaryDir() / "bin" / "wwwroot";
    ASSERT_TRUE(std::filesystem::exists(built / "index.html")) << "the build placed no " << built;
    // The panel as the build placed it beside the executable.
    std::filesystem::copy(built, folder_.Root() / "wwwroot",
                          std::filesystem::copy_options::recursive);

    port_ = e2e::FreePort();
    // A port of this process's own where nothing listens stands for an authority that is down.
    const std::string issuer =
        authorityDown_ ? "https://127.0.0.1:" + std::to_string(e2e::FreePort()) : oidc_.Issuer();
    folder_.WriteConfig(e2e::ServerFolder::SignOnConfig(port_, issuer, oidc_.CaPath()));
    server_ = std::make_unique<e2e::ServerProcess>(folder_, Launch());
    const std::regex pinPattern(R"(Admin setup PIN: "?([0-9]{6}))");
    const auto line = server_->WaitForLine(pinPattern);
    ASSERT_TRUE(line) << server_->Output();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*line, match, pinPattern));
    pin_ = match[1];
    ASSERT_TRUE(server_->WaitForOutput("Web server started on")) << server_->Output();
  }

  void TearDown() override {
    clients_.clear();
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  virtual e2e::ServerLaunch Launch() { return {}; }
  // A question of the script that only a fixture of its own answers; empty when unknown.
  virtual std::optional<json::object> OwnAnswerTo(const std::string& /*ask*/,
                                                  const json::object& /*question*/) {
    return std::nullopt;
  }

  platform::http::ClientResponse ConnectCall(const std::string& subject, const std::string& name) {
    platform::http::ClientRequest r;
    r.method = "POST";
    r.url = Base() + "/api/game/connect";
    r.headers.Set("Authorization", "Bearer " + oidc_.IssueGameTicket(subject, name));
    return http_.Send(r);
  }

  // A game client through the connect step and the UDP handshake.
  std::string Play(const std::string& subject, const std::string& name) {
    const auto response = ConnectCall(subject, name);
    if (response.status != 200) return "connect answered " + std::to_string(response.status);
    const auto body = json::parse(response.body).as_object();
    const auto ticket =
        multiplayer::ConnectionTicket::Parse(std::string_view(body.at("ticket").as_string()));
    auto client = std::make_unique<RelayTestClient>();
    if (!client->Connect(port_, OptionsFor(ticket))) return "the UDP connect failed";
    if (!client->WaitForHandshake(kWait)) return "no handshake";
    clients_[subject] = std::move(client);
    return {};
  }

  // Whether the server's login comes to send browsers to an address that
  // starts with `target`, within the deadline.
  bool LoginGoesTo(const std::string& target) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      const auto login = http_.Get(Base() + "/api/auth/login");
      const auto location = login.headers.Get("Location");
      if (login.status == 302 && location && location->rfind(target, 0) == 0) return true;
      // Each look starts a sign-in attempt: look a few times a second, not more.
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  json::object AnswerTo(const json::object& question) {
    const std::string ask(question.at("ask").as_string());
    const auto field = [&](const char* key) { return std::string(question.at(key).as_string()); };
    if (ask == "next-sign-in") {
      oidc_.SetNextTokenClaims({{"sub", field("sub")}, {"name", field("name")}});
      return {{"ok", true}};
    }
    if (ask == "play") {
      const auto failure = Play(field("subject"), field("name"));
      if (!failure.empty()) return {{"error", failure}};
      return {{"ok", true}};
    }
    if (ask == "disconnect-reason") {
      const auto it = clients_.find(field("subject"));
      if (it == clients_.end()) return {{"error", "no such client"}};
      const auto end = it->second->WaitForDisconnect(kWait);
      if (!end) return {{"error", "the client was not disconnected"}};
      if (end->data.size() != 1) return {{"error", "the disconnect carried no single reason byte"}};
      return {{"reason", end->data[0]}};
    }
    if (ask == "connect-status") {
      return {{"status", ConnectCall(field("subject"), field("name")).status}};
    }
    // The server rechecks the authority at most once per short interval: the
    // answer waits until its login says what the browser is to see.
    if (ask == "stop-authority") {
      oidc_.Stop();
      if (!LoginGoesTo("/login?error=Auth.ProviderUnavailable")) {
        return {{"error", "the login still goes to the stopped authority"}};
      }
      return {{"ok", true}};
    }
    if (ask == "resume-authority") {
      oidc_.Resume();
      if (!LoginGoesTo(oidc_.Issuer() + "/connect/authorize?")) {
        return {{"error", "the login does not go to the authority again"}};
      }
      return {{"ok", true}};
    }
    if (auto own = OwnAnswerTo(ask, question)) return *std::move(own);
    return {{"error", "unknown question " + ask}};
  }

  // Runs the script to its end; the failure message, or empty on success.
  std::string RunScript(const std::string& mode) {
    const auto shots = ScreenshotFolder(mode);
    std::error_code ignored;
    std::filesystem::remove_all(shots, ignored);
    json::object config{{"mode", mode},
                        {"base", Base()},
                        {"pin", pin_},
                        {"chromium", kChromium},
                        {"shots", shots.string()},
                        {"operator", kOperator},
                        {"colleague", kColleague},
                        {"players", json::array{kAlpha, kBravo, kCharlie}}};
    BrowserScript script(
        relay_test_support::SourceDir() / "tests" / "e2e" / "panel" / "panel-road.js", config);
    while (true) {
      const auto message = script.Next();
      if (message.contains("done")) return {};
      if (message.contains("failed")) {
        return "step \"" + std::string(message.at("step").as_string()) +
               "\": " + std::string(message.at("failed").as_string()) + "\nscreenshots in " +
               shots.string();
      }
      if (message.contains("ask")) script.Answer(AnswerTo(message));
    }
  }

  bool authorityDown_ = false;
  relay_test_support::OidcServer oidc_;
  e2e::ServerFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::ServerProcess> server_;
  std::string pin_;
  platform::http::HttpClient http_{ClientOptions()};
  std::map<std::string, std::unique_ptr<RelayTestClient>> clients_;
};

// First run from the console's PIN to a superuser, then every page at work:
// a game client online and kicked (reason 7), another banned (8), a colleague
// given a permission and signing in, the whitelist enforced, the live log
// showing the kick as it happens, a lost session back at sign-in.
TEST_F(PanelInBrowser, TheOperatorsRoadThroughEveryPage) {
  const auto failure = RunScript("road");
  EXPECT_EQ(failure, "") << "server output:\n" << server_->Output();
}

// Wrong PINs are answered in words until the rate limit is, with its wait.
TEST_F(PanelInBrowser, WrongPinsThenTheRateLimitAreShownInWords) {
  const auto failure = RunScript("pin-limit");
  EXPECT_EQ(failure, "") << "server output:\n" << server_->Output();
}

// Regression: only a server started without its authority refused the
// sign-in; with the authority stopped while the server ran, "Sign in" still
// ended on the browser's "can't be reached" page. The panel now says why in
// words, and signing in works again once the authority is back.
TEST_F(PanelInBrowser, SignInAfterTheAuthorityStoppedSaysSoAndWorksOnceItIsBack) {
  const auto failure = RunScript("authority-stops");
  EXPECT_EQ(failure, "") << "server output:\n" << server_->Output();
}

class PanelWithoutItsAuthority : public PanelInBrowser {
 protected:
  PanelWithoutItsAuthority() { authorityDown_ = true; }
};

// Regression: with the authority down, "Sign in" sent the browser to the
// authority's address, which ended on the browser's own "can't be reached"
// page; it now comes back to the panel, which says why in words.
TEST_F(PanelWithoutItsAuthority, SignInSaysTheProviderCannotBeReached) {
  const auto failure = RunScript("authority-down");
  EXPECT_EQ(failure, "") << "server output:\n" << server_->Output();
  EXPECT_NE(server_->Output().find("Sign-ins refused: the sign-on authority"), std::string::npos)
      << server_->Output();
}

// Enter pressed twice out of habit on a ban, an unban, a whitelisting or the
// superuser role, or again right after such an action was answered. Used to
// happen: the focus after a ban landed on Unban, which asked nothing, so the
// next Enter lifted the ban; the superuser dialog opened on its confirm
// button and Enter in the whitelist dialog's field confirmed it. Must happen:
// every such control asks on a control that does not confirm, and the server
// ends as the deliberate keys left it.
TEST_F(PanelInBrowser, EnterPressedAgainNeitherUndoesNorGrants) {
  const auto failure = RunScript("repeated-keys");
  EXPECT_EQ(failure, "") << "server output:\n" << server_->Output();
}

// The built server with the fault library preloaded over its data/ folder,
// armed by the browser script when it asks.
class PanelOnAFailingDisk : public PanelInBrowser {
 protected:
  e2e::ServerLaunch Launch() override {
    e2e::ServerLaunch launch;
    launch.env = faults_.Environment();
    return launch;
  }
  std::optional<json::object> OwnAnswerTo(const std::string& ask,
                                          const json::object& question) override {
    if (ask == "fail-syncs") {
      faults_.FailSyncs(std::string(question.at("error").as_string()));
    } else if (ask == "fail-writes") {
      faults_.FailWrites(std::string(question.at("error").as_string()));
    } else if (ask == "mend-disk") {
      faults_.Clear();
    } else {
      return std::nullopt;
    }
    return json::object{{"ok", true}};
  }

  e2e::DiskFaults faults_{folder_.Root() / "data"};
};

// Writes of the panel and a sign-in while the server's log sync fails
// (answered "Server.NotDurable": in force, not confirmed on the disk), then
// writes while every write fails for a full disk. Used to happen: a ticked
// permission flipped back though the server held it, Settings said the
// setting was not changed, an added administrator was not listed, a ban's row
// still offered Ban and the sign-in was told as a failure. Must happen: an
// unconfirmed write is shown done from the server's state, with a notice
// naming the action and whom it was for and saying it is not confirmed; a
// refused write leaves the page as it was; a reload shows the same.
TEST_F(PanelOnAFailingDisk, AWriteTheDiskDidNotConfirmIsShownAsTheServerHoldsIt) {
  const auto failure = RunScript("failing-disk");
  EXPECT_EQ(failure, "") << "server output:\n" << server_->Output();
}

}  // namespace
}  // namespace panel_e2e
