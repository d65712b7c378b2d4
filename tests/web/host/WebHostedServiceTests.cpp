/*
 * Runs WebHostedService through its whole life: start, database file, session key file, listening,
 * stop, and the starts that must fail. Make gives each service the fixture's temporary folder and
 * a port picked just before, and the HTTP client then checks from outside whether it answers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/http/HttpClient.h"
#include "platform/http/HttpServer.h"
#include "support/Ports.h"
#include "web/host/AuthNames.h"
#include "web/host/WebHostedService.h"

namespace web::host {
namespace {

namespace fs = std::filesystem;

class WebHostedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("web-hosted-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The relay binds the number over UDP, the web host over TCP.
  static std::uint16_t FreePort() { return test_support::FreeServerPort(); }

  std::unique_ptr<WebHostedService> Make(const std::string& listen, std::uint16_t port) {
    WebOptions options;
    options.ListenAddress = listen;
    options.ConnectionString = DefaultConnectionString(folder_);
    RelayServices relay;
    // The web host has no port setting of its own here: it takes the relay's number, which the
    // test later reads back through Port().
    relay.serverOptions.Port = port;
    return std::make_unique<WebHostedService>(options, relay, folder_);
  }

  fs::path folder_;
};

TEST_F(WebHostedServiceTest, StartsMigratesListensAndStops) {
  const auto port = FreePort();
  auto service = Make("localhost", port);
  service->StopAsync({});  // before a start: nothing happens
  service->StartAsync({});
  EXPECT_TRUE(fs::exists(folder_ / "data" / "web.db"));
  EXPECT_TRUE(fs::exists(folder_ / "data" / kSessionKeyFileName));
  EXPECT_EQ(service->Port(), port);
  platform::http::HttpClient client;
  EXPECT_EQ(client.Get("http://127.0.0.1:" + std::to_string(port) + "/ping").body, "pong");
  // "localhost" has to listen on both loopback families, IPv4 above and IPv6 here.
  EXPECT_EQ(client.Get("http://[::1]:" + std::to_string(port) + "/ping").body, "pong");
  EXPECT_EQ(client.Get("http://127.0.0.1:" + std::to_string(port) + "/api/admin/status").status,
            401);
  service->StopAsync({});
  EXPECT_THROW(client.Get("http://127.0.0.1:" + std::to_string(port) + "/ping"),
               platform::http::HttpClientError);
}

TEST_F(WebHostedServiceTest, BadListenAddressOrTakenPortFailsTheStart) {
  // The name is matched by exact spelling, so capitals are refused just like an unknown host name.
  EXPECT_THROW(Make("LOCALHOST", FreePort())->StartAsync({}), std::invalid_argument);
  EXPECT_THROW(Make("my-host", FreePort())->StartAsync({}), std::invalid_argument);
  const auto port = FreePort();
  // Kept in a variable so that it still holds the port when the second service tries to bind it.
  auto first = Make("127.0.0.1", port);
  first->StartAsync({});
  EXPECT_THROW(Make("127.0.0.1", port)->StartAsync({}), std::runtime_error);
}

}  // namespace
}  // namespace web::host
