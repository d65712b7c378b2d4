/*
 * Starts the server as a separate process from a temporary folder and judges it from outside: by
 * its output lines, its exit code, the files it leaves and its answer over HTTP. Each case writes
 * a config.json, launches the process, waits for a line or for the exit, and then checks the rest.
 * Starts that should succeed are ended with a signal and must exit with 0; starts that should fail
 * must end on their own with another code. The configuration must be written before the process is
 * created, as the server reads it while starting.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ProgramTestSupport.h"

namespace program_e2e {
namespace {

using e2e::ServerFolder;
using e2e::ServerLaunch;
using e2e::ServerProcess;

// Only the relay, so that the configuration cases start quickly.
std::string RelayOnlyConfig(std::uint16_t port) {
  // With the web host off its "started" line never comes, so tests on this configuration wait with
  // WaitUntilRunning and not WaitUntilServing.
  return ServerFolder::DefaultConfig(port, R"({"Web":{"Enabled":false}})");
}

TEST(ProgramE2e, ServesUdpAndHttpFromItsOwnFolderAndStopsOnSigterm) {
  ServerFolder folder;
  const auto port = e2e::FreePort();
  folder.WriteConfig(ServerFolder::DefaultConfig(port));
  ServerProcess server(folder);  // the working directory is another temporary folder

  ASSERT_TRUE(server.WaitForOutput("Using self-hosted configuration")) << server.Output();
  // Compares an optional with the port, so a server that ended or hung before reporting fails here
  // as well as one on another port.
  ASSERT_EQ(WaitUntilRunning(server), port) << server.Output();
  ASSERT_TRUE(server.WaitForOutput("Web server started on")) << server.Output();
  // The same number serves both hosts: UDP and TCP ports are separate spaces, so the relay and the
  // web listener don't collide.
  const auto ping = LoopbackClient().Get(BaseUrl(port) + "/ping");
  EXPECT_EQ(ping.status, 200) << ping.body;
  // The identity and the database were made beside the executable.
  EXPECT_TRUE(std::filesystem::exists(folder.Root() / "data" / "serverlist-uuid"));
  EXPECT_TRUE(std::filesystem::exists(folder.Root() / "data" / "web.db"));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(kStopWait), 0) << server.Output();
  // The process has already exited, so nothing more can be printed and a zero wait is enough.
  EXPECT_TRUE(server.WaitForOutput("Stopped relay server", 0ms)) << server.Output();
  EXPECT_TRUE(server.WaitForOutput("Stopped web server", 0ms)) << server.Output();
}

TEST(ProgramE2e, SigintStopsTheRelayOnlyServerWithExitZero) {
  ServerFolder folder;
  const auto port = e2e::FreePort();
  folder.WriteConfig(RelayOnlyConfig(port));
  ServerProcess server(folder);
  ASSERT_EQ(WaitUntilRunning(server), port) << server.Output();
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitForExit(kStopWait), 0) << server.Output();
  EXPECT_EQ(server.Output().find("Web server"), std::string::npos) << "web host disabled";
}

TEST(ProgramE2e, LaterConfigurationSourcesOverrideThePort) {
  struct Case {
    const char* name;
    bool relayVariable;  // RELAY_Server__Port
    bool appSettings;    // appsettings.json in the working directory
    bool plainVariable;  // Server__Port
    bool commandLine;    // --Server:Port=
    // Doubles as the index into the ports drawn for the case.
    int expected;        // 0 config.json, 1 RELAY_, 2 appsettings, 3 plain variable, 4 argument
  };
  // Each row keeps the sources of the row before and adds one, so the expected winner has to beat
  // every source below it. In the third, ports[0], ports[1] and ports[2] are all configured and
  // the server must report ports[2].
  const std::vector<Case> cases{
      {"config.json alone", false, false, false, false, 0},
      {"RELAY_ variable over config.json", true, false, false, false, 1},
      {"appsettings.json over RELAY_", true, true, false, false, 2},
      {"unprefixed variable over appsettings.json", true, true, true, false, 3},
      {"command line over everything", true, true, true, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint16_t> ports;
    // All five are drawn even when a row uses fewer, so that an index means the same source in
    // every row.
    for (int i = 0; i < 5; ++i) ports.push_back(e2e::FreePort());
    ServerFolder folder;
    folder.WriteConfig(RelayOnlyConfig(ports[0]));
    // Declared before the server, so the folder is removed only after the process object is gone.
    TempFolder workingDirectory;
    ServerLaunch launch;
    launch.workingDirectory = workingDirectory.Path();
    if (c.relayVariable) launch.env.emplace_back("RELAY_Server__Port", std::to_string(ports[1]));
    if (c.appSettings) {
      // fmt reads doubled braces as literal ones: port 5000 gives {"Server":{"Port":5000}}.
      workingDirectory.Write("appsettings.json",
                             fmt::format(R"({{"Server":{{"Port":{}}}}})", ports[2]));
    }
    if (c.plainVariable) launch.env.emplace_back("Server__Port", std::to_string(ports[3]));
    if (c.commandLine) launch.args.push_back(fmt::format("--Server:Port={}", ports[4]));

    ServerProcess server(folder, launch);
    EXPECT_EQ(WaitUntilRunning(server), ports[c.expected]) << server.Output();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(kStopWait), 0) << server.Output();
  }
}

TEST(ProgramE2e, ConfigurationFaultsEndTheProcessWithAnErrorBeforeAnythingBinds) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no config.json
    const char* expected;               // in the error line
  };
  // The cases hold bare pointers into this string, so it must outlive them and stay unchanged.
  const std::string portMessage = R"(config.json "Server:Port" is missing or invalid)";
  // 70000 is past 65535, the highest port. The text value "abc" is only required to name the key,
  // not to give the full message.
  const std::vector<Case> cases{
      {"missing config.json", std::nullopt, "config.json"},
      {"config.json not JSON", std::string("{ \"Server\": "), "config.json"},
      {"no Server section", std::string(R"({"Web":{"Enabled":false}})"), portMessage.c_str()},
      {"no port", std::string(R"({"Server":{"Password":""}})"), portMessage.c_str()},
      {"port zero", std::string(R"({"Server":{"Port":0}})"), portMessage.c_str()},
      {"port out of range", std::string(R"({"Server":{"Port":70000}})"), portMessage.c_str()},
      {"port not a number", std::string(R"({"Server":{"Port":"abc"}})"), "Server:Port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFolder folder;
    if (c.config) folder.WriteConfig(*c.config);
    ServerProcess server(folder);
    // No signal is sent: the process must end by itself, and an empty result means it was still
    // running when the wait ran out.
    const auto code = server.WaitForExit(e2e::kStartWait);
    ASSERT_TRUE(code.has_value()) << server.Output();
    EXPECT_NE(*code, 0) << server.Output();
    const std::string output = server.Output();
    EXPECT_NE(output.find("Using self-hosted configuration"), std::string::npos) << output;
    EXPECT_NE(output.find(std::string("Error: ")), std::string::npos) << output;
    EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    EXPECT_EQ(output.find("Running server on port"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(folder.Root() / "data" / "serverlist-uuid"))
        << "nothing was made before the configuration was accepted";
  }
}

// Holds a port on every address, as another program would.
class BusyPort {
 public:
  // Clearing IPV6_V6ONLY before the bind makes the IPv6 wildcard socket claim the IPv4 side too,
  // so a server binding either family meets it.
  BusyPort(std::uint16_t port, int type) : fd_(::socket(AF_INET6, type, 0)) {
    int no = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    // A bound UDP socket already holds its port; a TCP one must also listen, and does so only if
    // the bind succeeded.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             (type != SOCK_STREAM || ::listen(fd_, 1) == 0);
  }
  ~BusyPort() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// Sent: the server's port held by another program, for UDP and for TCP. Must happen: the
// process ends with an error naming the port, and, with the web port taken, no line first
// says the relay runs (it used to, just before the failure).
TEST(ProgramE2e, APortInUseEndsTheProcessWithAnErrorNamingIt) {
  struct Case {
    const char* name;
    int type;
    const char* expected;  // the error line, which also names the port
  };
  // The web host stays enabled in this configuration, so the TCP case has a listener to fail.
  for (const Case& c : {Case{"UDP", SOCK_DGRAM, "Failed to bind UDP port "},
                        Case{"TCP", SOCK_STREAM, "cannot listen on "}}) {
    SCOPED_TRACE(c.name);
    ServerFolder folder;
    const auto port = e2e::FreePort();
    folder.WriteConfig(ServerFolder::DefaultConfig(port));
    // Taken before the server starts and released after it, since locals are destroyed in reverse
    // order.
    BusyPort busy(port, c.type);
    // Without the port really held, the server could start normally and the case would prove
    // nothing.
    ASSERT_TRUE(busy.Bound());
    ServerProcess server(folder);
    const auto code = server.WaitForExit(e2e::kStartWait);
    ASSERT_TRUE(code.has_value()) << server.Output();
    EXPECT_NE(*code, 0) << server.Output();
    EXPECT_NE(server.Output().find(c.expected), std::string::npos) << server.Output();
    EXPECT_NE(server.Output().find(std::to_string(port)), std::string::npos) << server.Output();
    // Nothing claims to run that the failed start then stops.
    EXPECT_EQ(server.Output().find("Running server on port"), std::string::npos) << server.Output();
  }
}

}  // namespace
}  // namespace program_e2e
