/*
 * Runs the server as a child process out of a throwaway folder and lets a test follow its console
 * output and exit. The folder, with its config file, has to be ready before the process object is
 * built, because construction forks and executes at once. From then on a reader thread moves the
 * child's output from a pipe into one shared buffer, and the waiting calls sleep on a condition
 * variable until that buffer satisfies them or the pipe closes. Exit is tracked separately, by
 * polling waitpid and remembering the result.
 */
#include "e2e/support/ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/Ports.h"

extern char** environ;

namespace e2e {
namespace {

std::filesystem::path MakeTempFolder(const char* prefix) {
  auto pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so the pattern is a mutable string and
  // afterwards holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

// Recurses only where both sides hold an object; otherwise the new value replaces the old one
// whole, arrays included. Merging {"Web":{"Sso":{}}} into the defaults therefore adds Sso and
// keeps Web's Enabled and ListenAddress.
void Merge(boost::json::object& into, const boost::json::object& from) {
  for (const auto& [key, value] : from) {
    auto* existing = into.if_contains(key);
    if (existing != nullptr && existing->is_object() && value.is_object()) {
      Merge(existing->as_object(), value.as_object());
    } else {
      into[key] = value;
    }
  }
}

}  // namespace

std::filesystem::path ServerExecutable() {
  // Another build's server (an older one, for a bench's before and after).
  if (const char* other = std::getenv("RELAY_SERVER_EXECUTABLE"); other && *other) return other;
  return RELAY_SERVER_EXE;
}

std::uint16_t FreePort() { return test_support::FreeServerPort(); }

ServerFolder::ServerFolder() : root_(MakeTempFolder("relay-e2e-")) {
  for (const char* folder : {"data", "saves", "mods"}) {
    std::filesystem::create_directory(root_ / folder);
  }
  // A hard link keeps the copy cheap; /proc/self/exe still names this folder.
  std::error_code error;
  std::filesystem::create_hard_link(ServerExecutable(), Executable(), error);
  // Hard links cannot cross file systems, so a temporary folder on another one gets a real copy;
  // this overload throws if the copy fails too.
  if (error) std::filesystem::copy_file(ServerExecutable(), Executable());
}

ServerFolder::~ServerFolder() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem_error out of the
  // destructor.
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path ServerFolder::Executable() const { return root_ / "relay-server"; }

void ServerFolder::WriteConfig(const std::string& json) const { WriteFile("config.json", json); }

void ServerFolder::WriteFile(const std::filesystem::path& relativePath,
                             std::string_view content) const {
  const auto path = root_ / relativePath;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ServerFolder::DefaultConfig(std::uint16_t port, const std::string& overridesJson) {
  boost::json::object config{
      {"Server", {{"Port", port}, {"Password", ""}}},
      {"ServerList", {{"Enabled", false}, {"Name", ""}, {"Gamemode", ""}, {"MaxPlayers", 0}}},
      {"Telemetry", {{"OptOut", true}}},
      {"Web", {{"Enabled", true}, {"ListenAddress", "127.0.0.1"}}},
  };
  // Throws if the overrides are not valid JSON or their top level is not an object.
  Merge(config, boost::json::parse(overridesJson).as_object());
  return boost::json::serialize(config);
}

std::string ServerFolder::SignOnConfig(std::uint16_t port, const std::string& issuer,
                                       const std::string& caPath) {
  const boost::json::object overrides{
      {"Web", {{"Sso", {{"Authority", issuer}, {"CaBundlePath", caPath}}}}},
      {"MasterServerUrl", "http://127.0.0.1:9"}};
  return DefaultConfig(port, boost::json::serialize(overrides));
}

ServerProcess::ServerProcess(const ServerFolder& folder, ServerLaunch launch) {
  std::filesystem::path workingDirectory;
  if (launch.workingDirectory) {
    workingDirectory = *launch.workingDirectory;
  } else {
    // Set only for a folder created here, so the destructor never deletes a directory the caller
    // supplied.
    ownWorkingDirectory_ = MakeTempFolder("relay-e2e-cwd-");
    workingDirectory = *ownWorkingDirectory_;
  }

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  const auto executable = folder.Executable().string();
  std::vector<std::string> args{executable};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env;
  // Inherited variables that the launch overrides are dropped first; otherwise the child's
  // environment would hold the name twice, and a lookup could find the old value.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : launch.env) overridden = overridden || key == name;
    if (!overridden) env.emplace_back(entry);
  }
  for (const auto& [key, value] : launch.env) env.push_back(key + "=" + value);
  // These pointers refer into the strings of args and env, so neither vector may change before
  // execve. Both arrays need the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto cwd = workingDirectory.string();

  int pipeFds[2];
  // Close-on-exec keeps both ends out of other programs this process may start; a stray write end
  // would hold off end of file. The dup2 copies in the child do not inherit the flag, so its
  // stdout and stderr survive execve.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(pipeFds[1], STDERR_FILENO);
    // Sockets the test holds open must not live on in the server.
    ::close_range(3, ~0U, 0);
    // _exit skips the exit handlers and stdio buffers copied from the test process. The codes tell
    // the failed step apart: 126 for chdir, 125 for the descriptor limit, 127 for execve.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (launch.maxOpenFiles) {
      const rlimit limit{*launch.maxOpenFiles, *launch.maxOpenFiles};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's write end has to be closed already, or read would never report end of file and
  // joining this thread would hang. ReadOutput owns the descriptor and closes it.
  reader_ = std::thread([this, fd = pipeFds[0]] { ReadOutput(fd); });
}

// A zero wait polls once and also reaps a child that has already exited. The kill comes before the
// join because the reader stops only when the pipe's write ends are closed.
ServerProcess::~ServerProcess() {
  if (!WaitForExit(0ms)) {
    ::kill(pid_, SIGKILL);
    WaitForExit(10s);
  }
  if (reader_.joinable()) reader_.join();
  if (ownWorkingDirectory_) {
    std::error_code ignored;
    std::filesystem::remove_all(*ownWorkingDirectory_, ignored);
  }
}

void ServerProcess::ReadOutput(int fd) {
  char buffer[4096];
  for (;;) {
    // Reading happens without the lock, so waiters can search the buffer while the child is
    // silent.
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  // Changed under the lock so that a waiter between its check and its sleep cannot miss the
  // wake-up.
  std::lock_guard lock(mutex_);
  outputClosed_ = true;
  changed_.notify_all();
}

bool ServerProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Closed output ends the wait early, so the text is looked up once more, still under the lock,
  // to tell a match from a server that stopped writing.
  return changed_.wait_for(lock, wait, [&] {
    return output_.find(text) != std::string::npos || outputClosed_;
  }) && output_.find(text) != std::string::npos;
}

std::optional<std::string> ServerProcess::WaitForSetupPin(std::chrono::milliseconds wait) {
  const std::regex pinPattern(R"(Admin setup PIN: "?([0-9]{6}))");
  const auto line = WaitForLine(pinPattern, wait);
  std::smatch match;
  // The second search runs on the returned line to extract the six digits; match points into that
  // line, which outlives it.
  if (!line || !std::regex_search(*line, match, pinPattern)) return std::nullopt;
  return match[1];
}

std::optional<std::string> ServerProcess::WaitForLine(const std::regex& pattern,
                                                      std::chrono::milliseconds wait) {
  std::optional<std::string> found;
  // Each wake-up rescans from the start, so lines printed before the call count too. Only text
  // ended by a newline is tested: with "a\nb" in the buffer, just "a" is. A wait of 0ms still
  // checks once.
  const auto search = [&] {
    std::size_t start = 0;
    for (auto end = output_.find('\n'); end != std::string::npos;
         start = end + 1, end = output_.find('\n', start)) {
      std::string line = output_.substr(start, end - start);
      if (std::regex_search(line, pattern)) {
        found = std::move(line);
        return true;
      }
    }
    return outputClosed_;
  };
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, search);
  return found;
}

std::string ServerProcess::Output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void ServerProcess::Signal(int signal) const { ::kill(pid_, signal); }

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A child can be reaped only once, so later calls answer from the stored code.
    if (exitCode_) return exitCode_;
    int status = 0;
    const auto result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      // A server ended by SIGKILL (9) yields 137, one that exits normally its own code.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    if (result < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so even a zero wait notices a child that has already exited.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Child exit has no waitable handle here; poll at a fine step until the deadline.
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace e2e
