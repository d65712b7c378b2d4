#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "e2e/support/AdminSession.h"
#include "e2e/support/ServerProcess.h"
#include "support/OidcServer.h"

namespace e2e {

// The built server signing players on through the shared test authority, with an
// administrator's session cookie (admin_): started before each test and stopped with SIGTERM
// after it, which it must end with exit code 0.
class AdminServerTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kStopWait{30};

  void SetUp() override {
    port_ = FreePort();
    folder_.WriteConfig(ServerFolder::SignOnConfig(port_, oidc_.Issuer(), oidc_.CaPath()));
    server_ = std::make_unique<ServerProcess>(folder_, Launch());
    ASSERT_TRUE(server_->WaitForOutput("Running server on port")) << server_->Output();
    ASSERT_TRUE(server_->WaitForOutput("Web server started on")) << server_->Output();
    admin_ = SeedAdministrator(folder_.Root());
  }
  // How the server is started (its environment, its limits).
  virtual ServerLaunch Launch() { return {}; }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  }

  relay_test_support::OidcServer& oidc_ = relay_test_support::OidcServer::Shared();
  ServerFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::string admin_;
};

}  // namespace e2e
