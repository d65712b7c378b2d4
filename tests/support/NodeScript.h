#pragma once

// A node script run as a child process that talks in lines: the test writes
// to its stdin and reads its stdout. Used by the tests' sign-on authority and
// the browser driver. Header-only, like its users.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace relay_test_support {

class NodeScript {
 public:
  // `who` names the script in errors; `stopGrace` is how long the script may
  // take to end once its stdin is closed before it is killed.
  NodeScript(std::string who, const std::vector<std::string>& args, std::chrono::seconds stopGrace)
      : who_(std::move(who)), stopGrace_(stopGrace) {
    // A script that died must fail the test, not end it by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("node"));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error(who_ + ": pipe failed");
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      throw std::runtime_error(who_ + ": pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(who_ + ": fork failed");
    if (pid_ == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      // The script (and a browser it starts) must not hold the test's sockets.
      ::close_range(3, ~0U, 0);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }

  ~NodeScript() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      const auto until = std::chrono::steady_clock::now() + stopGrace_;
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
  NodeScript(const NodeScript&) = delete;
  NodeScript& operator=(const NodeScript&) = delete;

  void WriteLine(const std::string& text) {
    const std::string line = text + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error(who_ + " is gone");
    }
  }

  // The script's next line, without its newline.
  std::string ReadLine(std::chrono::steady_clock::duration deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error(who_ + " did not answer in time");
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error(who_ + " ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string who_;
  std::chrono::seconds stopGrace_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace relay_test_support
