// The web service's start as the executable runs it: where it listens when
// the host lacks an address family, what it warns about, and the options the
// hosting environment switches on.

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "AccountHost.h"
#include "platform/config/Configuration.h"
#include "platform/config/Sources.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Bytes.h"
#include "platform/http/HttpClient.h"
#include "platform/logging/CaptureSink.h"
#include "web/WebComposition.h"
#include "web/host/WebHostedService.h"
#include "web/host/WebOptions.h"

#include "support/TestFiles.h"

namespace web::service {
namespace {

namespace fs = std::filesystem;

constexpr int kCannotIsolate = 3;

using TempFolder = test_support::TempFolder;

bool WriteText(const char* path, const char* text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// Moves this process into a network namespace of its own whose loopback has
// IPv4 only: the host "without IPv6" that the start must cope with.
bool IsolateWithoutIpv6() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up && WriteText("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "1") &&
         WriteText("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Runs in the death test's child: starts the web service for each loopback
// spelling in the isolated namespace and checks it serves and warns.
[[noreturn]] void StartWithoutIpv6() {
  if (!IsolateWithoutIpv6()) std::_Exit(kCannotIsolate);
  for (const std::string listen : {"127.0.0.1", "localhost"}) {
    TempFolder folder("no-ipv6");
    host::WebOptions options;
    options.ListenAddress = listen;
    options.ConnectionString = host::DefaultConnectionString(folder.Path());
    host::RelayServices relay;
    relay.serverOptions.Port = testing::FreeLoopbackPort();
    platform::logging::ScopedCapture capture;
    host::WebHostedService service(options, relay, folder.Path(), web::MakeWebStartSteps());
    try {
      service.StartAsync({});
    } catch (const std::exception& e) {
      Fail(listen + ": the start failed: " + e.what());
    }
    const auto missing = capture->WithTemplate(
        "Not listening on {Address}: this host has no such address ({Reason})");
    if (missing.size() != 1 || missing[0].level != platform::logging::Level::Warning ||
        missing[0].Render(false).find("::1") == std::string::npos) {
      Fail(listen + ": no single warning for the missing ::1");
    }
    platform::http::HttpClient client;
    const auto pong = client.Get("http://127.0.0.1:" + std::to_string(service.Port()) + "/ping");
    if (pong.status != 200 || pong.body != "pong") Fail(listen + ": /ping did not answer");
    service.StopAsync({});
  }
  std::_Exit(0);
}

// Regression: "Web:ListenAddress" "127.0.0.1" or "localhost" always added
// "::1", so on a host without IPv6 the bind failed and the whole start ended.
// The start must bind what exists (127.0.0.1), warn for the missing ::1, and
// fail only when no address binds.
TEST(WebStartTest, LoopbackWithoutIpv6ServesIpv4AndWarnsForTheMissingAddress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static int code = -1;
  EXPECT_EXIT(
      StartWithoutIpv6(),
      [](int status) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code == 0 || code == kCannotIsolate;
      },
      "");
  if (code == kCannotIsolate) GTEST_SKIP() << "no network namespace can be made here (not root?)";
}

TEST(WebStartTest, NoAddressAtAllFailsTheStart) {
  platform::logging::ScopedCapture capture;
  // Documentation addresses this host does not have.
  const std::vector<platform::http::ListenEndpoint> wanted{{"192.0.2.1", 0, false},
                                                           {"2001:db8::1", 0, false}};
  EXPECT_THROW(host::ExistingEndpoints(wanted, platform::logging::Logger("test")),
               std::runtime_error);
  EXPECT_EQ(
      capture->WithTemplate("Not listening on {Address}: this host has no such address ({Reason})")
          .size(),
      2u);
  // One address is the listener's to bind or fail, as before.
  EXPECT_EQ(
      host::ExistingEndpoints({{"192.0.2.1", 0, false}}, platform::logging::Logger("test")).size(),
      1u);
}

// Regression: nothing warned at start when "Web:Sso:Authority" was empty
// (sign-in and game tickets then cannot work), and the binder's
// raise-instead-of-log option was never switched on in Development.
TEST(WebStartTest, AnEmptyAuthorityIsWarnedAboutAndDevelopmentRaisesBindingFailures) {
  {
    TempFolder folder("no-authority");
    host::WebOptions options;
    options.ListenAddress = "127.0.0.1";
    options.ConnectionString = host::DefaultConnectionString(folder.Path());
    host::RelayServices relay;
    relay.serverOptions.Port = testing::FreeLoopbackPort();
    platform::logging::ScopedCapture capture;
    host::WebHostedService service(options, relay, folder.Path(), web::MakeWebStartSteps());
    service.StartAsync({});
    const auto warnings = capture->WithTemplate(host::kNoAuthorityWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, platform::logging::Level::Warning);
    service.StopAsync({});
  }

  // The environment's name reaches the options from the configuration.
  platform::config::ConfigurationBuilder builder;
  builder.Emplace<platform::config::MemorySource>(
      platform::config::Settings{{"Environment", "Development"}});
  const auto development = host::BindWebOptions(builder.Build(), fs::temp_directory_path());
  EXPECT_TRUE(development.IsDevelopment());
  EXPECT_FALSE(host::BindWebOptions(platform::config::ConfigurationBuilder().Build(),
                                    fs::temp_directory_path())
                   .IsDevelopment());

  // In Development a binding failure is raised (and still answered 400), so
  // the binder's Debug event is not written; elsewhere it is logged.
  platform::logging::Pipeline::Instance().Override("platform.http.Routing.RequestBinder",
                                                   platform::logging::Level::Debug);
  for (const bool inDevelopment : {false, true}) {
    SCOPED_TRACE(inDevelopment ? "Development" : "Production");
    TempFolder folder(inDevelopment ? "development" : "production");
    host::WebOptions options;
    options.ListenAddress = "127.0.0.1";
    options.ConnectionString = host::DefaultConnectionString(folder.Path());
    options.EnvironmentName = inDevelopment ? "Development" : "Production";
    host::RelayServices relay;
    relay.serverOptions.Port = testing::FreeLoopbackPort();
    host::WebHostedService service(options, relay, folder.Path(), web::MakeWebStartSteps());
    service.StartAsync({});
    platform::logging::ScopedCapture capture;
    platform::http::HttpClient client;
    platform::http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(service.Port()) + "/api/setup/verify-pin";
    request.headers.Set("Content-Type", "application/json");
    request.body = "{not json";
    EXPECT_EQ(client.Send(request).status, 400);
    const auto logged = capture->WithTemplate(
        "Failed to read parameter \"{ParameterType} {ParameterName}\" from the request body as "
        "JSON.");
    EXPECT_EQ(logged.size(), inDevelopment ? 0u : 1u);
    service.StopAsync({});
  }
  platform::logging::Pipeline::Instance().Reset();
}

// Regression: with the sign-on authority unreachable, the key fetch held its
// lock across a 10 s request on an HTTP worker, so six requests carrying any
// well-formed bearer token held every worker and /ping waited 9.5 s. Now the
// fetch runs off the request path: every such request is answered at once
// while no keys are cached (busy with Retry-After: a token that cannot be
// checked is not called bad), and /ping answers meanwhile. Each request here
// has a deadline well inside the old stall.
TEST(WebStartTest, AStalledAuthorityNeitherHoldsBearerRequestsNorPing) {
  // Listens and never answers, not even the TLS handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor stall(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  TempFolder folder("stalled-authority");
  host::WebOptions options;
  options.ListenAddress = "127.0.0.1";
  options.ConnectionString = host::DefaultConnectionString(folder.Path());
  options.Sso.Authority = "https://127.0.0.1:" + std::to_string(stall.local_endpoint().port());
  host::RelayServices relay;
  relay.serverOptions.Port = testing::FreeLoopbackPort();
  platform::logging::ScopedCapture capture;
  host::WebHostedService service(options, relay, folder.Path(), web::MakeWebStartSteps());
  service.StartAsync({});
  EXPECT_TRUE(
      capture->Contains("The sign-on authority {Authority} gave no keys yet; game tickets are "
                        "refused until it does"));

  const auto part = [](std::string_view json) {
    return platform::crypto::Base64UrlEncode(platform::crypto::AsBytes(json));
  };
  const std::string token = part(R"({"alg":"RS256","kid":"k1"})") + "." +
                            part(R"({"sub":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"})") + "." +
                            part("signature");
  const std::string base = "http://127.0.0.1:" + std::to_string(service.Port());
  platform::http::HttpClientOptions quick;
  quick.timeout = std::chrono::seconds(4);
  const platform::http::HttpClient client(quick);
  std::vector<std::jthread> callers;
  std::atomic<int> busy{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      platform::http::ClientRequest request;
      request.method = i % 2 == 0 ? "POST" : "GET";
      request.url = base + (i % 2 == 0 ? "/api/game/connect" : "/api/save/WorldSave");
      request.headers.Set("Authorization", "Bearer " + token);
      try {
        const auto answer = client.Send(request);
        if (answer.status == 503 && answer.headers.Get("Retry-After")) ++busy;
      } catch (const std::exception&) {
      }
    });
  }
  const auto pong = client.Get(base + "/ping");
  EXPECT_EQ(pong.status, 200);
  callers.clear();
  EXPECT_EQ(busy, 8);
  service.StopAsync({});
}

}  // namespace
}  // namespace web::service
