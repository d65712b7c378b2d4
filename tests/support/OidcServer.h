#pragma once

// A real OpenID Connect authority for tests: tests/support/oidc-server.js run
// under node as a child process, on 127.0.0.1 over HTTPS with a CA made for
// the run. Header-only so that any test executable can include it; the suites
// of one executable share one authority (Shared), since starting node and
// making the certificates is the slow part.

#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/NodeScript.h"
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
    const std::string script = (support / "oidc-server.js").string();
    node_.emplace("OIDC server", std::vector<std::string>{script, dir_}, std::chrono::seconds(5));
    const auto ready = boost::json::parse(ReadLine(kStartDeadline)).as_object();
    if (!ready.contains("ready") || !ready.at("ready").as_bool()) {
      throw std::runtime_error("OIDC server failed: " + boost::json::serialize(ready));
    }
    issuer_ = std::string(ready.at("issuer").as_string());
    ca_ = std::string(ready.at("ca").as_string());
  }

  ~OidcServer() {
    node_.reset();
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

  // The token endpoint's next `count` answers each come `delay` late (0: none).
  void DelayTokenAnswers(std::chrono::milliseconds delay, int count) {
    Call({{"op", "token-delay"}, {"ms", delay.count()}, {"count", count}});
  }
  // Token answers being held back now (each an exchange in flight).
  int HeldTokenAnswers() { return std::stoi(Call({{"op", "token-held"}})); }
  // The authority stops listening: connections to its address are refused
  // (tokens issued before stay valid). Resume starts it again.
  void Stop() { Call({{"op", "stop"}}); }
  // The authority's address accepts connections and never answers (a host
  // that hangs); Resume ends it.
  void Hang() { Call({{"op", "hang"}}); }
  // Listening again on the same address, with the same keys.
  void Resume() { Call({{"op", "resume"}}); }

 private:
  std::string Call(boost::json::object cmd) {
    std::lock_guard lock(mutex_);
    const auto id = ++nextId_;
    cmd["id"] = id;
    node_->WriteLine(boost::json::serialize(cmd));
    while (true) {
      const auto reply = boost::json::parse(ReadLine(kCommandDeadline)).as_object();
      if (!reply.at("id").is_int64() || reply.at("id").as_int64() != id) continue;
      if (reply.contains("error"))
        throw std::runtime_error("OIDC server: " + boost::json::serialize(reply.at("error")));
      return std::string(reply.at("result").as_string());
    }
  }

  std::string ReadLine(std::chrono::seconds deadline) { return node_->ReadLine(deadline); }

  std::string dir_;
  std::optional<NodeScript> node_;
  std::string issuer_;
  std::string ca_;
  std::mutex mutex_;
  std::int64_t nextId_ = 0;
};

}  // namespace relay_test_support
