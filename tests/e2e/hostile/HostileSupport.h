#pragma once

// Hostile peers against the built server: bare UDP sockets on other loopback addresses that
// send hand-built packets and count what comes back, and a server fixture that issues
// connection tickets through the connect step.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/ServerProcess.h"
#include "multiplayer/ConnectionTicket.h"
#include "multiplayer/RelayConnectionOptions.h"
#include "platform/http/HttpClient.h"
#include "platform/io/ByteWriter.h"
#include "support/OidcServer.h"

namespace hostile_e2e {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Bytes from a hex listing such as "05 0d 00 00".
inline Bytes Hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  std::string token;
  while (in >> token) bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  return bytes;
}

inline std::string ToHex(const Bytes& bytes) {
  std::string text;
  char buffer[4];
  for (const auto b : bytes) {
    std::snprintf(buffer, sizeof(buffer), "%02x ", b);
    text += buffer;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

// A UDP socket bound to 127.0.0.<host>, standing in for a forged or hostile source. It
// answers nothing unless the test makes it.
class RawPeer {
 public:
  explicit RawPeer(int host = 1) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(host));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ADD_FAILURE() << "bind";
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  void SendTo(std::uint16_t port, const Bytes& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  // Next datagram, or none once `timeout` passes without one. Counts what arrives.
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes buffer(2048);
    const auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    received_ += buffer.size();
    return buffer;
  }
  // Next datagram that `accept` takes, skipping (and counting) the others.
  std::optional<Bytes> ReceiveWhere(const std::function<bool(const Bytes&)>& accept,
                                    std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto d = Receive(left);
      if (!d) return std::nullopt;
      if (accept(*d)) return d;
    }
  }
  // Reads everything already queued without waiting.
  void Drain() {
    while (Receive(0ms)) {
    }
  }
  std::size_t BytesReceived() const { return received_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::size_t received_ = 0;
};

// A connect request as the clients' library writes it (header 05 for 1.x, 06 for 2.x),
// addressed to 127.0.0.1:port and carrying `data`.
inline Bytes ConnectRequest(std::uint8_t header, std::int64_t connectTime, const Bytes& data,
                            std::uint16_t port) {
  Bytes r{header, 0x0d, 0, 0, 0};
  for (int i = 0; i < 8; ++i) r.push_back(static_cast<std::uint8_t>(connectTime >> (8 * i)));
  r.insert(r.end(), {0,
                     0,
                     0,
                     0,
                     16,
                     2,
                     0,
                     static_cast<std::uint8_t>(port >> 8),
                     static_cast<std::uint8_t>(port),
                     0x7f,
                     0,
                     0,
                     1,
                     0,
                     0,
                     0,
                     0,
                     0,
                     0,
                     0,
                     0});
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

inline Bytes ConnectData(const multiplayer::ConnectionTicket& ticket) {
  multiplayer::RelayConnectionOptions options;
  options.ticket = ticket;
  platform::io::ByteWriter writer;
  options.Write(writer);
  return {writer.Data().begin(), writer.Data().end()};
}

// A field of /proc/<pid>/status in KiB (VmRSS, VmHWM).
inline std::size_t StatusKib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

inline std::size_t CountOccurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    count++;
  }
  return count;
}

// The built server with the sign-on authority, issuing tickets through the connect step.
class HostileServer : public ::testing::Test {
 protected:
  bool Start(boost::json::object overrides = {}) {
    port_ = e2e::FreePort();
    boost::json::object sso{{"Authority", oidc_.Issuer()}, {"CaBundlePath", oidc_.CaPath()}};
    auto& web = overrides["Web"].emplace_object();
    web["Sso"] = std::move(sso);
    overrides["MasterServerUrl"] = "http://127.0.0.1:9";
    folder_.WriteConfig(e2e::ServerFolder::DefaultConfig(port_, boost::json::serialize(overrides)));
    e2e::ServerLaunch launch;
    // Memory is measured: the sanitizer's quarantine of freed blocks must not count.
    const char* asan = std::getenv("ASAN_OPTIONS");
    launch.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8"}};
    server_ = std::make_unique<e2e::ServerProcess>(folder_, launch);
    return server_->WaitForOutput("Running server on port") &&
           server_->WaitForOutput("Web server started on");
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(60s), 0) << Tail();
  }

  // A fresh ticket for a player whose sign-on subject ends in `n`.
  std::optional<multiplayer::ConnectionTicket> Ticket(int n) {
    char subject[64];
    std::snprintf(subject, sizeof(subject), "6a0f9e4c-2b1d-4c3e-8f70-%012d", n);
    platform::http::ClientRequest r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/game/connect";
    r.headers.Set("Authorization",
                  "Bearer " + oidc_.IssueGameTicket(subject, "Player " + std::to_string(n)));
    const auto response = client_.Send(r);
    if (response.status != 200) return std::nullopt;
    const auto body = boost::json::parse(response.body).as_object();
    return multiplayer::ConnectionTicket::Parse(std::string_view(body.at("ticket").as_string()));
  }

  // The end of the console, for failure messages.
  std::string Tail() const {
    const std::string out = server_ ? server_->Output() : std::string();
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }

  static platform::http::HttpClientOptions Slow() {
    platform::http::HttpClientOptions options;
    options.timeout = 20s;
    return options;
  }

  relay_test_support::OidcServer oidc_;
  e2e::ServerFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::ServerProcess> server_;
  platform::http::HttpClient client_{Slow()};
};

}  // namespace hostile_e2e
