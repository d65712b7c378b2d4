/*
 * Runs the built server on a folder and port of its own and checks from outside what its web host
 * answers, where it listens and which settings stop it from starting. Each test writes the config
 * and any files before it constructs the ServerProcess, then waits on that process's output or
 * exit before it probes the port. Requests go through Raw, on a fresh connection each time, while
 * Accepts only asks whether a connection can be made.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "e2e/support/ServerProcess.h"
#include "platform/http/HttpClient.h"

namespace web_e2e {
namespace {

using namespace std::chrono_literals;
using e2e::ServerFolder;
using e2e::ServerProcess;

// Goes into both wwwroot/.env and outside.txt, so one search of a reply body detects a leak of
// either.
constexpr const char* kSecret = "NOT-FOR-THE-WEB";

// A header the response lacks leaves its field empty, which is how the guarded routes are shown
// not to redirect.
struct Reply {
  int status = 0;
  std::string body;
  std::string location;
  std::string contentType;
};

// One request written byte for byte (no client normalises the path) on its
// own connection to `address`.
Reply Raw(const std::string& address, std::uint16_t port, const std::string& method,
          const std::string& target) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(20s);
  stream.connect({boost::asio::ip::make_address(address), port});
  // The explicit zero length lets the same text serve GET, POST and DELETE without a body.
  const std::string text = method + " " + target +
                           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                           "Content-Length: 0\r\n\r\n";
  boost::asio::write(stream, boost::asio::buffer(text));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  // This overload throws on failure, as do the connect and write above, so a connection closed
  // without a response fails the test instead of returning a Reply with status 0.
  bhttp::read(stream, buffer, response);
  return {static_cast<int>(response.result_int()), response.body(),
          std::string(response[bhttp::field::location]),
          std::string(response[bhttp::field::content_type])};
}

Reply Get(std::uint16_t port, const std::string& target) {
  return Raw("127.0.0.1", port, "GET", target);
}

// True when a TCP connection to the address and port is accepted.
bool Accepts(const std::string& address, std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // The error_code overload reports a refused connection as a value; refusal is the expected
  // result where the host is disabled or the settings are bad.
  socket.connect({boost::asio::ip::make_address(address), port}, ec);
  return !ec;
}

bool WaitForRelay(ServerProcess& server) {
  return server.WaitForLine(std::regex("Running server on port [0-9]+")).has_value();
}

// The relay's line is awaited first, and if it never comes the second wait is skipped.
bool WaitForWeb(ServerProcess& server) {
  return WaitForRelay(server) && server.WaitForOutput("Web server started on");
}

TEST(WebE2e, ServesTheApiAndThePanelOnTheRelayPortOverIpv4AndIpv6Loopback) {
  ServerFolder folder;
  const auto port = e2e::FreePort();
  folder.WriteConfig(ServerFolder::DefaultConfig(port));
  folder.WriteFile("wwwroot/index.html", "<!doctype html>panel");
  folder.WriteFile("wwwroot/assets/app.js", "console.log('panel')");
  folder.WriteFile("wwwroot/.env", kSecret);
  folder.WriteFile("outside.txt", kSecret);
  // The link's own path lies inside wwwroot and only its target is outside, so a check of the path
  // text alone would let /link.txt through.
  std::filesystem::create_symlink(folder.Root() / "outside.txt",
                                  folder.Root() / "wwwroot" / "link.txt");
  ServerProcess server(folder);
  ASSERT_TRUE(WaitForWeb(server)) << server.Output();

  // "127.0.0.1" means the loopback addresses of both families.
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const auto ping = Raw(address, port, "GET", "/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "pong");
    EXPECT_EQ(ping.contentType, "text/plain; charset=utf-8");
  }

  // Under /api a caller without credentials is refused, never redirected.
  const std::vector<std::pair<std::string, std::string>> guarded{
      {"GET", "/api/auth/me"},       {"GET", "/api/admin/status"},
      {"GET", "/API/ADMIN/STATUS"},  {"GET", "/api/admin/game-players"},
      {"GET", "/api/users/"},        {"GET", "/api/mods"},
      {"POST", "/api/game/connect"}, {"GET", "/api/save/WorldSave"},
      {"DELETE", "/api/admin/logs"}, {"GET", "/api/admin/settings"},
  };
  // The upper-case path shows that the guard does not depend on letter case, and the POST and
  // DELETE entries that it is not limited to GET.
  for (const auto& [method, path] : guarded) {
    SCOPED_TRACE(method + " " + path);
    const auto reply = Raw("127.0.0.1", port, method, path);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.location, "");
    EXPECT_EQ(reply.body, "");
  }

  // The panel's files and its page fallback.
  const auto script = Get(port, "/assets/app.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log('panel')");
  // No such file was written, so the body must come from index.html.
  const auto page = Get(port, "/dashboard/users");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html");
  EXPECT_EQ(page.body, "<!doctype html>panel");
  // The fallback stops at /api: an unknown path there gets 404, not the panel page.
  EXPECT_EQ(Get(port, "/api/nothing").status, 404);

  // Nothing outside wwwroot, and no dotfile, is ever served.
  for (const char* target :
       {"/../outside.txt", "/assets/../../outside.txt", "/%2e%2e/outside.txt",
        "/%2E%2E%2Foutside.txt", "/assets%2f..%2f..%2foutside.txt", "/..%5coutside.txt",
        "/link.txt", "/.env", "/%2eenv", "/../data/web.db", "/%2e%2e/config.json"}) {
    // The escaped targets hide the same paths from a check made before decoding:
    // "/%2E%2E%2Foutside.txt" decodes to "/../outside.txt", and "%5c" is a backslash.
    SCOPED_TRACE(target);
    const auto reply = Get(port, target);
    // Any status but 200 will do, since the targets may be refused in different ways.
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos);
    // config.json does not hold kSecret, so its section name serves as the marker for that file.
    EXPECT_EQ(reply.body.find("\"Server\""), std::string::npos);
  }
}

TEST(WebE2e, WithoutAWebSectionTheHostListensOnEveryAddress) {
  ServerFolder folder;
  const auto port = e2e::FreePort();
  // Written by hand so that there is no "Web" key at all; the defaults are what is under test.
  folder.WriteConfig(R"({"Server":{"Port":)" + std::to_string(port) +
                     R"(},"ServerList":{"Enabled":false},"Telemetry":{"OptOut":true}})");
  ServerProcess server(folder);
  ASSERT_TRUE(WaitForWeb(server)) << server.Output();
  for (const char* address : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(Raw(address, port, "GET", "/ping").body, "pong") << address;
  }
  EXPECT_TRUE(std::filesystem::exists(folder.Root() / "data" / "web.db"));
}

TEST(WebE2e, DisabledWebHostOpensNoListenerAndNoDatabase) {
  ServerFolder folder;
  const auto port = e2e::FreePort();
  // The text "False" in any letter case is a boolean.
  folder.WriteConfig(ServerFolder::DefaultConfig(port, R"({"Web":{"Enabled":"False"}})"));
  ServerProcess server(folder);
  // Waits for the relay alone, because a disabled host prints no start line. The wait matters: the
  // checks below look for things that are absent, and would pass on a server that had not started
  // yet.
  ASSERT_TRUE(WaitForRelay(server)) << server.Output();
  EXPECT_FALSE(Accepts("127.0.0.1", port));
  EXPECT_FALSE(Accepts("::1", port));
  EXPECT_FALSE(std::filesystem::exists(folder.Root() / "data" / "web.db"));
  EXPECT_EQ(server.Output().find("Starting web server"), std::string::npos) << server.Output();
}

TEST(WebE2e, BadWebSettingsEndTheProcessWithAFailure) {
  struct Case {
    const char* name;
    const char* overrides;
  };
  const std::vector<Case> cases{
      {"listen address in capitals", R"({"Web":{"ListenAddress":"LOCALHOST"}})"},
      {"listen address that is a host name", R"({"Web":{"ListenAddress":"my-host"}})"},
      {"enabled that is no boolean", R"({"Web":{"Enabled":"yes"}})"},
  };
  // Each case gets a new folder, port and process, so nothing left by one can affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFolder folder;
    const auto port = e2e::FreePort();
    folder.WriteConfig(ServerFolder::DefaultConfig(port, c.overrides));
    ServerProcess server(folder);
    // The code is optional, so it is checked for a value first; a server that kept running with
    // bad settings fails there, not at the comparison with 0.
    const auto code = server.WaitForExit(e2e::kStartWait);
    ASSERT_TRUE(code.has_value()) << server.Output();
    EXPECT_NE(*code, 0) << server.Output();
    EXPECT_FALSE(Accepts("127.0.0.1", port));
  }
}

}  // namespace
}  // namespace web_e2e
