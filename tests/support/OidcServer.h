#pragma once

// A real OpenID Connect authority for tests: tests/support/oidc-server.js run
// under node as a child process, on 127.0.0.1 over HTTPS with a CA made for
// the run. Header-only so that any test executable can include it; the suites
// of one executable share one authority (Shared), since starting node and
// making the certificates is the slow part.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/TestPaths.h"

namespace relay_test_support {

class OidcServer {
 public:
  static constexpr std::chrono::seconds kStartDeadline{60};
  static constexpr std::chrono::seconds kCommandDeadline{30};

  // The authority of this test process, started on first use and stopped at exit.
  static OidcServer& Shared() {
    static OidcServer server;
    return server;
  }

  OidcServer() {
    const std::filesystem::path support = SourceDir() / "tests" / "support";
    if (!std::filesystem::exists(support / "node_modules" / "oauth2-mock-server")) {
      throw std::runtime_error(
          "tests/support/node_modules is missing: run scripts/setup.sh (npm ci)");
    }
    char tmpl[] = "/tmp/oidc-server-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    dir_ = tmpl;
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    const std::string script = (support / "oidc-server.js").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::execlp("node", "node", script.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    const auto ready = boost::json::parse(ReadLine(kStartDeadline)).as_object();
    if (!ready.contains("ready") || !ready.at("ready").as_bool()) {
      throw std::runtime_error("OIDC server failed: " + boost::json::serialize(ready));
    }
    issuer_ = std::string(ready.at("issuer").as_string());
    ca_ = std::string(ready.at("ca").as_string());
  }

  ~OidcServer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  OidcServer(const OidcServer&) = delete;
  OidcServer& operator=(const OidcServer&) = delete;

  // The authority's base address, e.g. "https://127.0.0.1:41234"; tokens carry it as "iss".
  // Below it: "/connect/authorize", "/connect/token" and the discovery document.
  const std::string& Issuer() const { return issuer_; }
  // The PEM file of the CA that signed the authority's certificate.
  const std::string& CaPath() const { return ca_; }

  // A token signed by the authority's current key; claims set to null are removed.
  std::string IssueToken(const boost::json::object& claims, int expiresInSeconds = 3600) {
    boost::json::object cmd{{"op", "token"}, {"claims", claims}, {"expiresIn", expiresInSeconds}};
    return Call(std::move(cmd));
  }
  // A game ticket: audience "gameserver-api", scope "gameserver:connect", the given subject.
  std::string IssueGameTicket(const std::string& subject, const std::string& name = "Player") {
    return IssueToken({{"sub", subject},
                       {"name", name},
                       {"aud", "gameserver-api"},
                       {"scope", "gameserver:connect"}});
  }
  // kind: "none" (unsigned), "hs256" (HMAC keyed with the public key), "unknown-key".
  std::string ForgeToken(const std::string& kind, const boost::json::object& claims) {
    return Call({{"op", "forge"}, {"kind", kind}, {"claims", claims}});
  }
  // Publishes a new key and signs with it from now on; returns its key id.
  std::string RotateKey() { return Call({{"op", "rotate"}}); }
  // Claims merged into the tokens of the token endpoint's next answer
  // (authorization-code flow: the access token and the ID token).
  void SetNextTokenClaims(const boost::json::object& claims) {
    Call({{"op", "next-claims"}, {"claims", claims}});
  }
  // The token endpoint's next answer gets this status (0: unchanged), members
  // merged into its JSON body (null removes one), or, with `body`, that whole body.
  void SetNextTokenResponse(int statusCode, const boost::json::object& merge,
                            const std::optional<boost::json::value>& body = std::nullopt) {
    boost::json::object cmd{{"op", "next-response"}, {"merge", merge}};
    if (statusCode != 0) cmd["statusCode"] = statusCode;
    if (body) cmd["body"] = *body;
    Call(std::move(cmd));
  }

 private:
  std::string Call(boost::json::object cmd) {
    std::lock_guard lock(mutex_);
    const auto id = ++nextId_;
    cmd["id"] = id;
    const std::string line = boost::json::serialize(cmd) + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("OIDC server is gone");
    }
    while (true) {
      const auto reply = boost::json::parse(ReadLine(kCommandDeadline)).as_object();
      if (!reply.at("id").is_int64() || reply.at("id").as_int64() != id) continue;
      if (reply.contains("error"))
        throw std::runtime_error("OIDC server: " + boost::json::serialize(reply.at("error")));
      return std::string(reply.at("result").as_string());
    }
  }

  std::string ReadLine(std::chrono::seconds deadline) {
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
      if (left.count() <= 0) throw std::runtime_error("OIDC server did not answer in time");
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("OIDC server ended");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string issuer_;
  std::string ca_;
  std::mutex mutex_;
  std::int64_t nextId_ = 0;
};

}  // namespace relay_test_support
