#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "e2e/support/ServerProcess.h"

namespace e2e {

// The first header block the server sends on `fd` (with whatever came in the same reads), or
// what came before it closed the connection or `deadline` passed.
inline std::string ReadHead(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char chunk[4096];
  while (text.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// The built server before its owner's setup: Start runs it and reads its setup PIN (pin_);
// after the test it is stopped with SIGTERM, which it must end with exit code 0.
class NewServerTest : public ::testing::Test {
 protected:
  // Starts the server with `config` and waits for its setup PIN and its web host.
  void Start(const std::string& config, ServerLaunch launch = {}) {
    folder_.WriteConfig(config);
    server_ = std::make_unique<ServerProcess>(folder_, std::move(launch));
    const auto pin = server_->WaitForSetupPin();
    ASSERT_TRUE(pin) << server_->Output();
    pin_ = *pin;
    ASSERT_TRUE(server_->WaitForOutput("Web server started on")) << server_->Output();
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(std::chrono::seconds(60)), 0)
        << server_->Output().substr(0, 4000);
  }

  const std::uint16_t port_ = FreePort();
  ServerFolder folder_;
  std::unique_ptr<ServerProcess> server_;
  std::string pin_;
};

}  // namespace e2e
