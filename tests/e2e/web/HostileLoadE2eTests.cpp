// The built server under a bounded hostile load: unauthenticated uploads,
// downloads nobody reads and live-log subscribers, all at once, while /ping
// keeps answering and the server's memory stays within a fixed budget.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/AdminSession.h"
#include "e2e/support/LoopbackSource.h"
#include "e2e/support/ServerProcess.h"
#include "platform/http/HttpClient.h"
#include "support/OidcServer.h"

namespace web_e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kUploadBytes = 30'000'000;
constexpr std::size_t kDownloadBytes = 25 * kMiB;
constexpr int kUploads = 100;
constexpr int kDownloads = 100;
constexpr int kSubscribers = 300;
// Memory the whole load may add to the idle server.
constexpr std::size_t kBudget = 64 * kMiB;

// A non-blocking connection from a chosen loopback source address.
int Connect(std::uint16_t port, const std::string& source) {
  const int fd = e2e::ConnectFrom(port, source);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Each group of callers comes from its own addresses, as many clients would.
std::string Source(int group, int index) {
  return "127.0." + std::to_string(group) + "." + std::to_string(1 + index / 25);
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return false;
    }
  }
  return sent == bytes.size();
}

std::size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::size_t kb = 0;
    fields >> kb;
    return kb * 1024;
  }
  return 0;
}

class HostileLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = e2e::FreePort();
    folder_.WriteConfig(e2e::ServerFolder::SignOnConfig(port_, oidc_.Issuer(), oidc_.CaPath()));
    std::string save(kDownloadBytes, '\0');
    for (std::size_t i = 0; i < save.size(); ++i) save[i] = static_cast<char>(i * 131 % 251);
    folder_.WriteFile("saves/world.sav", save);
    // The sanitizer's quarantine of freed memory is not the server's memory.
    const char* asan = std::getenv("ASAN_OPTIONS");
    e2e::ServerLaunch launch;
    launch.env.emplace_back("ASAN_OPTIONS",
                            std::string(asan != nullptr ? asan : "") +
                                ":quarantine_size_mb=4:thread_local_quarantine_size_kb=64");
    server_ = std::make_unique<e2e::ServerProcess>(folder_, launch);
    ASSERT_TRUE(server_->WaitForOutput("Web server started on")) << server_->Output();
    admin_ = e2e::SeedAdministrator(folder_.Root());
    ticket_ = oidc_.IssueGameTicket("8b3f5a52-1d2e-4c3b-9a8f-2b7c6d5e4f30");
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(60s), 0) << server_->Output().substr(0, 4000);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  relay_test_support::OidcServer oidc_;
  e2e::ServerFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::ServerProcess> server_;
  std::string admin_;
  std::string ticket_;
};

// Used to happen: the uploads alone were read whole before authorization
// (30 MB each), each unread download held its 25 MB, each subscriber a thread
// and a copy of the history; the server went past a gigabyte and /ping stalled.
TEST_F(HostileLoad, MemoryStaysWithinABudgetAndPingAnswersThroughout) {
  platform::http::HttpClientOptions clientOptions;
  clientOptions.timeout = 10s;
  clientOptions.maxResponseBytes = 2 * kDownloadBytes;
  platform::http::HttpClient client(clientOptions);
  // Works before the load: a download and a stream with these credentials.
  platform::http::ClientRequest probe;
  probe.url = Url("/api/save/WorldSave");
  probe.headers.Set("Authorization", "Bearer " + ticket_);
  ASSERT_EQ(client.Send(probe).status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Get(Url("/ping")).body, "pong");
  const std::size_t idle = ResidentBytes(server_->Pid());
  ASSERT_GT(idle, 0u);

  std::atomic<bool> loadDone{false};
  std::atomic<std::size_t> peak{idle};
  std::atomic<int> pings{0};
  std::atomic<int> pingFailures{0};
  std::thread sampler([&] {
    while (!loadDone) {
      peak = std::max(peak.load(), ResidentBytes(server_->Pid()));
      std::this_thread::sleep_for(20ms);  // sampling rate, not synchronisation
    }
  });
  std::thread pinger([&] {
    platform::http::HttpClient pingClient(clientOptions);
    while (!loadDone) {
      try {
        if (pingClient.Get(Url("/ping")).body == "pong") {
          ++pings;
        } else {
          ++pingFailures;
        }
      } catch (const std::exception&) {
        ++pingFailures;
      }
      std::this_thread::sleep_for(50ms);  // pacing of the probe
    }
  });

  std::vector<int> uploads;
  std::vector<int> others;
  const std::string uploadHead = "PUT /api/save/WorldSave HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(kUploadBytes) + "\r\n\r\n";
  for (int i = 0; i < kUploads; ++i) {
    const int fd = Connect(port_, Source(1, i));
    if (fd >= 0 && SendAll(fd, uploadHead)) uploads.push_back(fd);
  }
  const std::string download =
      "GET /api/save/WorldSave HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + ticket_ +
      "\r\n\r\n";
  for (int i = 0; i < kDownloads; ++i) {
    const int fd = Connect(port_, Source(2, i));
    if (fd >= 0 && SendAll(fd, download)) others.push_back(fd);
  }
  const std::string stream =
      "GET /api/admin/logs/stream HTTP/1.1\r\nHost: x\r\nCookie: " + admin_ + "\r\n\r\n";
  for (int i = 0; i < kSubscribers; ++i) {
    const int fd = Connect(port_, Source(3, i));
    if (fd >= 0 && SendAll(fd, stream)) others.push_back(fd);
  }
  EXPECT_EQ(uploads.size(), static_cast<std::size_t>(kUploads));
  EXPECT_EQ(others.size(), static_cast<std::size_t>(kDownloads + kSubscribers));

  // Every uploader pushes its 30 MB for as long as the server takes it.
  const std::string block(256 * 1024, 'u');
  std::vector<std::size_t> sent(uploads.size(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t active = uploads.size();
  while (active > 0 && std::chrono::steady_clock::now() < deadline) {
    active = 0;
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      if (uploads[i] < 0 || sent[i] >= kUploadBytes) continue;
      ++active;
      const auto n = ::send(uploads[i], block.data(),
                            std::min(block.size(), kUploadBytes - sent[i]), MSG_NOSIGNAL);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(uploads[i]);
        uploads[i] = -1;
      }
    }
    std::this_thread::sleep_for(2ms);  // pacing of the senders
  }
  std::size_t refused = 0;
  for (int fd : uploads) refused += fd < 0 ? 1 : 0;

  loadDone = true;
  sampler.join();
  pinger.join();
  for (int fd : uploads)
    if (fd >= 0) ::close(fd);
  for (int fd : others) ::close(fd);

  EXPECT_EQ(refused, uploads.size()) << "an unauthenticated upload was taken whole";
  EXPECT_GT(pings.load(), 0);
  EXPECT_EQ(pingFailures.load(), 0);
  EXPECT_LT(peak.load(), idle + kBudget)
      << "idle " << idle / kMiB << " MB, peak " << peak.load() / kMiB << " MB";
  // Still serving afterwards.
  EXPECT_EQ(client.Get(Url("/ping")).body, "pong");
}

// The built server with `ulimit -n 256`: a cap of 96 connections.
class HostileLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.WriteConfig(e2e::ServerFolder::DefaultConfig(port_));
    e2e::ServerLaunch launch;
    launch.maxOpenFiles = 256;
    server_ = std::make_unique<e2e::ServerProcess>(folder_, launch);
    ASSERT_TRUE(server_->WaitForOutput("Web server started on")) << server_->Output();
  }

  e2e::ServerFolder folder_;
  const std::uint16_t port_ = e2e::FreePort();
  std::unique_ptr<e2e::ServerProcess> server_;
};

// Sent: 300 idle connections to a server started with `ulimit -n 256`. Used
// to happen: accepting failed with "Too many open files" in a tight loop
// (406,443 log lines in 5 s at 1.2 cores) and /ping timed out. Must happen:
// the connection cap stays below the descriptor limit, idle connections are
// shed near the cap, /ping gets through, and the log is not flooded.
TEST_F(HostileLimits, ADescriptorLimitUnderTheLoadKeepsPingAnswering) {
  const auto port = port_;
  auto& server = *server_;
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(port, Source(4, i));
    if (fd >= 0) idle.push_back(fd);
  }
  platform::http::HttpClientOptions options;
  options.timeout = 5s;
  platform::http::HttpClient client(options);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    try {
      answered = client.Get(url).body == "pong";
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);  // a refused probe is retried
    }
  }
  EXPECT_TRUE(answered);
  for (int fd : idle) ::close(fd);
  const auto output = server.Output();
  std::size_t failures = 0;
  for (auto at = output.find("Accepting a connection failed"); at != std::string::npos;
       at = output.find("Accepting a connection failed", at + 1))
    ++failures;
  EXPECT_LE(failures, 5u) << output.substr(0, 4000);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(60s), 0) << output.substr(0, 4000);
}

// Started with `ulimit -n 256`. Used to happen: the line saying the open-file limit cut the
// connection cap was logged at Information in a category the console shows from Warning, so
// the host never saw it. Must happen: it is on the console as a Warning.
TEST_F(HostileLimits, TheConnectionCapCutByTheOpenFileLimitIsOnTheConsole) {
  EXPECT_TRUE(server_->WaitForLine(
      std::regex(R"(WRN\] At most 96 connections: the process may open 256 files)"), 0ms))
      << server_->Output();
}

// One request on a new connection from `source`; what came back before the
// server closed it (empty when it closed the connection unanswered).
std::string Exchange(std::uint16_t port, const std::string& source, const std::string& request) {
  const int fd = Connect(port, source);
  if (fd < 0 || !SendAll(fd, request)) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  std::string reply;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Sent: to a server started with `ulimit -n 256` (96 connections), 64 idle
// connections from one address and one more, then new connections that send
// nothing, each from an address of its own, twice the cap, with a /ping and
// a signed-in admin read on new connections in between. Used to happen: the
// idle ones were let go only after 3 s each, so the cap filled and most
// probes were closed unanswered. Must happen: one address holds at most 64
// (the one past it is told 503 with Retry-After); each newcomer at the busy mark displaces the
// oldest connection without a request head, and every probe is answered.
TEST_F(HostileLimits, HeadlessChurnUnderADescriptorLimitLeavesRequestsServed) {
  const auto port = port_;
  auto& server = *server_;
  const auto admin = e2e::SeedAdministrator(folder_.Root());
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string read = "GET /api/admin/settings HTTP/1.1\r\nHost: x\r\nCookie: " + admin +
                           "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(Exchange(port, "127.0.5.1", read).rfind("HTTP/1.1 200", 0), 0u);

  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    const int fd = Connect(port, "127.0.6.1");
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // A 65th connection of one address is told to come back later, not served.
  const auto overCap = Exchange(port, "127.0.6.1", ping);
  EXPECT_EQ(overCap.rfind("HTTP/1.1 503", 0), 0u) << overCap;
  EXPECT_NE(overCap.find("Retry-After: 1\r\n"), std::string::npos) << overCap;
  int answered = 0;
  int probes = 0;
  for (int i = 0; i < 2 * 96; ++i) {
    const int fd = Connect(port, "127.0.7." + std::to_string(1 + i));
    if (fd >= 0) held.push_back(fd);
    if (i % 4 == 3) {
      ++probes;
      const auto reply = Exchange(port, "127.0.5.1", i % 8 == 3 ? ping : read);
      answered += reply.rfind("HTTP/1.1 200", 0) == 0 ? 1 : 0;
    }
    std::this_thread::sleep_for(10ms);  // pacing of the load, not synchronisation
  }
  EXPECT_EQ(answered, probes);
  for (int fd : held) ::close(fd);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(60s), 0) << server.Output().substr(0, 4000);
}

}  // namespace
}  // namespace web_e2e
