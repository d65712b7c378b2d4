#pragma once

// The browser side of the panel tests: panel-road.js run under node, which
// drives headless Chromium. It asks the test for what only the test can do
// (game clients over UDP, the authority's next sign-in) in JSON lines on its
// stdout and reads one answer line on its stdin.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace panel_e2e {

class BrowserScript {
 public:
  // Chromium starts slowly under the sanitizer build's load; each page step waits 30 s.
  static constexpr std::chrono::seconds kLineDeadline{180};

  BrowserScript(const std::filesystem::path& script, const boost::json::object& config) {
    const std::string scriptText = script.string();
    const std::string configText = boost::json::serialize(config);
    // A script that died must fail the test, not end it by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      // The browser must not hold the test's sockets (the server's, the clients').
      ::close_range(3, ~0U, 0);
      ::execlp("node", "node", scriptText.c_str(), configText.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }

  ~BrowserScript() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  BrowserScript(const BrowserScript&) = delete;
  BrowserScript& operator=(const BrowserScript&) = delete;

  // The script's next message.
  boost::json::object Next() {
    const auto until = std::chrono::steady_clock::now() + kLineDeadline;
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        boost::system::error_code ec;
        auto value = boost::json::parse(line, ec);
        // Anything else on stdout (a library's notice) is not a message.
        if (!ec && value.is_object()) return value.as_object();
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the browser script did not answer in time");
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the browser script ended without a result");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Answer(const boost::json::object& answer) {
    const std::string line = boost::json::serialize(answer) + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("the browser script is gone");
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace panel_e2e
