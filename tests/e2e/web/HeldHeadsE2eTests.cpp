// The built server under a descriptor limit while many callers hold request
// heads they never finish and others hold request bodies: the owner's setup
// PIN, an administrator's write and honest requests keep being answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NewServerTest.h"
#include "e2e/support/AdminSession.h"
#include "e2e/support/LoopbackSource.h"
#include "e2e/support/ServerProcess.h"

namespace held_heads_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHeadHolders = 150;
constexpr int kBodyHolders = 24;
constexpr int kChecks = 10;
constexpr std::size_t kHeldBodyBytes = 512 * 1024;
constexpr const char* kPartialHead = "GET /ping HTTP/1.1\r\nHost: x\r\n";

std::string Source(int block, int index) {
  return "127.0." + std::to_string(block) + "." + std::to_string(1 + index);
}

// One request on a new connection from `source`, sent `late` after the
// connection is made; the status of the answer (0 when none came).
int Exchange(std::uint16_t port, const std::string& source, const std::string& request,
             std::chrono::milliseconds late = 0ms) {
  const int fd = e2e::ConnectFrom(port, source);
  if (fd < 0) return 0;
  if (late.count() > 0)
    std::this_thread::sleep_for(late);  // the client's delay, not synchronisation
  int status = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    const auto reply = e2e::ReadHead(fd, Clock::now() + 20s);
    if (reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12)
      status = std::stoi(reply.substr(9, 3));
  }
  ::close(fd);
  return status;
}

// Callers that each hold one connection with a request head begun and never
// finished, and open a new one as soon as the server closes it.
class HeadHolders {
 public:
  HeadHolders(std::uint16_t port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) fds_.push_back(Open(i));
    thread_ = std::thread([this] { Run(); });
  }
  ~HeadHolders() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::size_t Reopened() const { return reopened_.load(); }

 private:
  int Open(int i) {
    const int fd = e2e::ConnectFrom(port_, Source(70 + i / 100, i % 100));
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::send(fd, kPartialHead, std::char_traits<char>::length(kPartialHead), MSG_NOSIGNAL);
    return fd;
  }
  void Run() {
    std::vector<pollfd> polls(fds_.size());
    char sink[4096];
    while (!stop_) {
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = Open(static_cast<int>(i));
        polls[i] = {fds_[i], POLLIN, 0};
      }
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (polls[i].revents == 0) continue;
        const auto n = ::recv(fds_[i], sink, sizeof sink, 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        ::close(fds_[i]);
        fds_[i] = -1;
        ++reopened_;
      }
    }
  }

  const std::uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// Request bodies the server has begun to read, each kept coming at about
// 1.3 KB/s (over the server's minimum rate) and far from its end.
class BodyHolders {
 public:
  BodyHolders(std::uint16_t port, const std::string& head, int block) {
    for (int i = 0; i < kBodyHolders; ++i) {
      const int fd = e2e::ConnectFrom(port, Source(block, i));
      if (fd < 0) continue;
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      if (e2e::ReadHead(fd, Clock::now() + 20s).rfind("HTTP/1.1 100", 0) != 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      const std::string bytes(128, ' ');
      while (!stop_) {
        for (int fd : fds_) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(100ms);  // pacing of the load
      }
    });
  }
  ~BodyHolders() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  std::size_t Held() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string BodyHead(const std::string& method, const std::string& path, std::size_t length,
                     const std::string& extra) {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\nExpect: 100-continue\r\n" + extra +
         "\r\n";
}

std::string JsonRequest(const std::string& method, const std::string& path, const std::string& body,
                        const std::string& extra = {}) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// How many of kChecks honest GET /ping requests were answered 200, each on a
// new connection from an address of its own, sent `late` after it.
int HonestPings(std::uint16_t port, int block, std::chrono::milliseconds late) {
  int answered = 0;
  for (int i = 0; i < kChecks; ++i) {
    answered += Exchange(port, Source(block, i),
                         "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", late) == 200
                    ? 1
                    : 0;
  }
  return answered;
}

// The built server with `ulimit -n 256`: a cap of 96 connections.
class HeldHeads : public e2e::NewServerTest {
 protected:
  void SetUp() override {
    e2e::ServerLaunch launch;
    launch.maxOpenFiles = 256;
    Start(e2e::ServerFolder::DefaultConfig(port_), launch);
  }
  // Waits until the holders of heads have been let go and come back many
  // times: the cap is full and churning.
  void WaitForChurn(const HeadHolders& heads) {
    const auto deadline = Clock::now() + 30s;
    while (heads.Reopened() < 2 * kHeadHolders && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);  // polling a counter with a deadline
    ASSERT_GE(heads.Reopened(), 2u * kHeadHolders);
  }
};

// Sent: to a server of 96 connections, 150 callers each holding a request
// head begun and never finished (opening another as soon as one is closed),
// and 24 holding request bodies; meanwhile the owner's PIN, honest requests
// sent at once and 250 ms after their connection, then (after setup) an
// administrator's write. Used to happen: a connection whose first bytes had
// come was never displaced, so the held heads kept the cap: the PIN was
// answered at 3 of 10 checks, the write at 3 of 10, a late honest head at
// none. Must happen: at the cap a newcomer takes the place of the oldest
// incomplete head, so the PIN and the write are answered at every check and
// honest requests at 9 of 10 at least.
TEST_F(HeldHeads, HeldPartialHeadsDoNotKeepTheCap) {
  const BodyHolders pinBodies(port_, BodyHead("POST", "/api/setup/verify-pin", kHeldBodyBytes, ""),
                              60);
  ASSERT_EQ(pinBodies.Held(), static_cast<std::size_t>(kBodyHolders)) << server_->Output();
  {
    HeadHolders heads(port_, kHeadHolders);
    ASSERT_NO_FATAL_FAILURE(WaitForChurn(heads));
    int pins = 0;
    for (int i = 0; i < kChecks; ++i) {
      const int status =
          Exchange(port_, Source(61, i),
                   JsonRequest("POST", "/api/setup/verify-pin", R"({"pin":")" + pin_ + R"("})"));
      EXPECT_EQ(status, 200) << "check " << i;
      pins += status == 200 ? 1 : 0;
    }
    EXPECT_EQ(pins, kChecks);
    EXPECT_GE(HonestPings(port_, 62, 0ms), 9);
    EXPECT_GE(HonestPings(port_, 63, 250ms), 9);
  }

  const auto admin = e2e::SeedAdministrator(folder_.Root());
  ASSERT_FALSE(admin.empty());
  const std::string cookie = "Cookie: " + admin + "\r\n";
  const BodyHolders adminBodies(port_,
                                BodyHead("PUT", "/api/admin/settings", kHeldBodyBytes, cookie), 64);
  HeadHolders heads(port_, kHeadHolders);
  ASSERT_NO_FATAL_FAILURE(WaitForChurn(heads));
  int writes = 0;
  for (int i = 0; i < kChecks; ++i) {
    const int status = Exchange(port_, Source(65, i),
                                JsonRequest("PUT", "/api/admin/settings",
                                            R"({"key":"whitelist.enforced","value":")" +
                                                std::string(i % 2 ? "true" : "false") + R"("})",
                                            cookie));
    EXPECT_GE(status, 200) << "check " << i;
    EXPECT_LT(status, 300) << "check " << i;
    writes += status >= 200 && status < 300 ? 1 : 0;
  }
  EXPECT_EQ(writes, kChecks);
  EXPECT_GE(HonestPings(port_, 66, 0ms), 9);
  EXPECT_GE(HonestPings(port_, 67, 250ms), 9);
}

}  // namespace
}  // namespace held_heads_e2e
