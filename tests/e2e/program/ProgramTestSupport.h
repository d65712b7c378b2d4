#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>

#include "e2e/support/ServerProcess.h"
#include "multiplayer/ConnectionTicket.h"
#include "platform/http/HttpClient.h"
#include "support/OidcServer.h"
#include "support/TestFiles.h"

namespace program_e2e {

using namespace std::chrono_literals;

// How long a stopping server may take before the test calls it hung.
inline constexpr std::chrono::seconds kStopWait{30};

inline const std::regex& RunningLine() {
  static const std::regex line("Running server on port ([0-9]+)");
  return line;
}

// The UDP port the relay reports once it serves; none when it ended or hung first.
inline std::optional<std::uint16_t> WaitUntilRunning(e2e::ServerProcess& server) {
  auto line = server.WaitForLine(RunningLine());
  if (!line) return std::nullopt;
  std::smatch match;
  if (!std::regex_search(*line, match, RunningLine())) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

inline std::string BaseUrl(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// Both hosts serve: the relay reported its port and the web host its listener.
inline bool WaitUntilServing(e2e::ServerProcess& server) {
  return WaitUntilRunning(server).has_value() && server.WaitForOutput("Web server started on");
}

// An empty temporary folder (a working directory), removed at the end.
using TempFolder = test_support::TempFolder;

inline platform::http::HttpClient LoopbackClient() {
  platform::http::HttpClientOptions options;
  options.timeout = 10s;
  return platform::http::HttpClient(options);
}

// The web API's game connect step, as a game client calls it with its game ticket.
inline std::optional<multiplayer::ConnectionTicket> ConnectTicket(
    std::uint16_t port, relay_test_support::OidcServer& oidc, const std::string& subject) {
  platform::http::ClientRequest request;
  request.method = "POST";
  request.url = BaseUrl(port) + "/api/game/connect";
  request.headers.Set("Authorization", "Bearer " + oidc.IssueGameTicket(subject));
  const auto response = LoopbackClient().Send(request);
  EXPECT_EQ(response.status, 200) << response.body;
  if (response.status != 200) return std::nullopt;
  const auto body = boost::json::parse(response.body).as_object();
  return multiplayer::ConnectionTicket::Parse(std::string_view(body.at("ticket").as_string()));
}

// The built server signing players on through the shared test authority, started before each
// test and stopped with SIGTERM after it, which it must end with exit code 0.
template <class Base = ::testing::Test>
class SignOnServerTest : public Base {
 protected:
  void SetUp() override {
    port_ = e2e::FreePort();
    boost::json::object sso;
    sso["Authority"] = oidc_.Issuer();
    sso["CaBundlePath"] = oidc_.CaPath();
    boost::json::object web;
    web["Sso"] = std::move(sso);
    boost::json::object overrides;
    overrides["Web"] = std::move(web);
    folder_.WriteConfig(e2e::ServerFolder::DefaultConfig(port_, boost::json::serialize(overrides)));
    server_ = std::make_unique<e2e::ServerProcess>(folder_);
    ASSERT_TRUE(WaitUntilServing(*server_)) << server_->Output();
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  }

  std::optional<multiplayer::ConnectionTicket> ConnectTicket(const std::string& subject) {
    return program_e2e::ConnectTicket(port_, oidc_, subject);
  }

  relay_test_support::OidcServer& oidc_ = relay_test_support::OidcServer::Shared();
  std::uint16_t port_ = 0;
  e2e::ServerFolder folder_;
  std::unique_ptr<e2e::ServerProcess> server_;
};

}  // namespace program_e2e
