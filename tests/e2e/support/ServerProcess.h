#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// The sanitizer build starts slowly on a loaded two-core machine.
inline constexpr std::chrono::seconds kStartWait{60};

// The built relay-server executable, or the one RELAY_SERVER_EXECUTABLE names.
std::filesystem::path ServerExecutable();

// A port free for UDP and TCP on the IPv4 and IPv6 wildcards (the relay and
// the web host share the number), checked with binds of each; handed out once
// per test process (test_support::FreeServerPort).
std::uint16_t FreePort();

// A fresh temporary folder holding a copy of the executable and the folders it
// keeps beside itself; removed with everything in it at destruction.
class ServerFolder {
 public:
  ServerFolder();
  ~ServerFolder();
  ServerFolder(const ServerFolder&) = delete;
  ServerFolder& operator=(const ServerFolder&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Executable() const;
  void WriteConfig(const std::string& json) const;
  // Writes `content` to Root()/relativePath, creating the folders on the way.
  void WriteFile(const std::filesystem::path& relativePath, std::string_view content) const;

  // A test configuration: Server:Port = port, listing disabled, telemetry
  // opted out, the web host on 127.0.0.1; `overridesJson` (a JSON object) is
  // merged in recursively, its values winning.
  static std::string DefaultConfig(std::uint16_t port, const std::string& overridesJson = "{}");
  // DefaultConfig with sign-on through the authority at `issuer` (its CA in
  // `caPath`) and a master-server address where nothing listens.
  static std::string SignOnConfig(std::uint16_t port, const std::string& issuer,
                                  const std::string& caPath);

 private:
  std::filesystem::path root_;
};

struct ServerLaunch {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // Default: another temporary folder, so the server must find its files beside itself.
  std::optional<std::filesystem::path> workingDirectory;
  // The child's descriptor limit (soft and hard), as `ulimit -n` would set it.
  std::optional<unsigned> maxOpenFiles;
};

// The executable of a ServerFolder running as a child process, its stdout and
// stderr read into one buffer. The destructor kills a server still running.
class ServerProcess {
 public:
  explicit ServerProcess(const ServerFolder& folder, ServerLaunch launch = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // True once the output so far contains `text`.
  bool WaitForOutput(std::string_view text, std::chrono::milliseconds wait = kStartWait);
  // The first complete output line matching `pattern` (std::regex_search).
  std::optional<std::string> WaitForLine(const std::regex& pattern,
                                         std::chrono::milliseconds wait = kStartWait);
  // The first-run setup PIN the server printed on its console.
  std::optional<std::string> WaitForSetupPin(std::chrono::milliseconds wait = kStartWait);
  std::string Output() const;

  void Signal(int signal) const;
  // The exit code, 128 + the signal when killed; empty while still running after `wait`.
  std::optional<int> WaitForExit(std::chrono::milliseconds wait);
  pid_t Pid() const { return pid_; }

 private:
  void ReadOutput(int fd);

  pid_t pid_ = -1;
  std::optional<std::filesystem::path> ownWorkingDirectory_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool outputClosed_ = false;
  std::optional<int> exitCode_;
  std::thread reader_;
};

}  // namespace e2e
