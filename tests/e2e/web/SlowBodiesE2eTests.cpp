// The built server under slow request bodies: anonymous ones from many
// addresses and uploads from one player, each trickling just above the
// server's minimum rate, while the routes a new player and an administrator
// need keep answering. Which side answers first is checked, not how fast.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NewServerTest.h"
#include "e2e/support/LoopbackSource.h"
#include "e2e/support/ServerProcess.h"
#include "platform/http/HttpClient.h"
#include "support/OidcServer.h"
#include "web/host/BodyOwners.h"
#include "web/service/TestBrowser.h"

namespace slow_bodies_e2e {
namespace {

using namespace std::chrono_literals;
using relay_test_support::OidcServer;
using web::service::testing::TestBrowser;

constexpr int kSlowBodies = 64;
constexpr std::size_t kPinBodyBytes = 1024 * 1024;
constexpr std::size_t kUploadBytes = 25'000'000;
constexpr const char* kOperator = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr const char* kUploader = "7e6d5c4b-3a29-4180-9f8e-7d6c5b4a3928";

// Nothing more came from the server and the connection is still open.
bool StillWaiting(int fd) {
  char byte = 0;
  const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Keeps every body it holds coming at about 1.3 KB/s, over the server's
// minimum rate and far from its end, until it is dropped.
class Trickle {
 public:
  Trickle()
      : thread_([this] {
          const std::string bytes(128, ' ');
          while (!stop_) {
            {
              std::lock_guard lock(mutex_);
              for (int fd : fds_)
                ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            std::this_thread::sleep_for(100ms);  // pacing of the load
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
    CloseAll();
  }
  void Add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  void CloseAll() {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::mutex mutex_;  // guards fds_
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Opened {
  std::vector<int> reading;  // the server asked for the body
  std::vector<std::string> refused;
};

// `count` requests with `head` (which asks for "100 Continue"), from the
// sources `source(i)`; those the server starts reading go to `trickle`.
Opened OpenSlowBodies(std::uint16_t port, int count, const std::function<std::string(int)>& source,
                      const std::string& head, Trickle& trickle) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = e2e::ConnectFrom(port, source(i));
    EXPECT_GE(fd, 0) << source(i);
    if (fd < 0) continue;
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
  }
  Opened opened;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int fd : fds) {
    const auto answer = e2e::ReadHead(fd, deadline);
    if (answer.rfind("HTTP/1.1 100", 0) == 0) {
      opened.reading.push_back(fd);
      trickle.Add(fd);
    } else {
      opened.refused.push_back(answer);
      ::close(fd);
    }
  }
  return opened;
}

std::string Head(const std::string& method, const std::string& path, std::size_t length,
                 const std::string& extra) {
  return method + " " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
         "\r\nExpect: 100-continue\r\n" + extra + "\r\n";
}

class SlowBodies : public e2e::NewServerTest {
 protected:
  void SetUp() override {
    Start(e2e::ServerFolder::SignOnConfig(port_, oidc_.Issuer(), oidc_.CaPath()));
  }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A new player's connect step.
  int ConnectStep(const std::string& subject) {
    platform::http::HttpClient client;
    platform::http::ClientRequest request;
    request.method = "POST";
    request.url = Origin() + "/api/game/connect";
    request.headers.Set("Authorization", "Bearer " + oidc_.IssueGameTicket(subject));
    return client.Send(request).status;
  }

  // The operator's sign-in through the authority: the callback's redirect.
  std::string SignIn(TestBrowser& browser) {
    oidc_.SetNextTokenClaims({{"sub", kOperator}, {"name", "Operator"}});
    const auto callback = browser.SignIn();
    EXPECT_EQ(callback.status, 302);
    return std::string(callback.headers.Get("Location").value_or(""));
  }

  OidcServer& oidc_ = OidcServer::Shared();
};

// Used to happen: a body was read by the handler thread that runs its route,
// 16 of them in all, so 16 slow bodies (of anonymous callers to verify-pin,
// or of one player's uploads) froze every route that waits, the owner's
// right PIN included, for as long as the bodies lasted. Must happen: the
// bodies are read without holding a thread; one player's uploads are bounded
// and the rest refused with 429; verify-pin after setup refuses before its
// body; and the routes answer while every slow body is still coming.
TEST_F(SlowBodies, ThePlayersAndAdministratorsRoutesAnswerWhileSlowBodiesTrickleIn) {
  Trickle trickle;
  const std::string pinHead =
      Head("POST", "/api/setup/verify-pin", kPinBodyBytes, "Content-Type: application/json\r\n");
  const auto anonymousSource = [](int group) {
    return
        [group](int i) { return "127.0." + std::to_string(group) + "." + std::to_string(1 + i); };
  };

  // Before setup: anonymous bodies from 64 addresses, all being read.
  const auto pins = OpenSlowBodies(port_, kSlowBodies, anonymousSource(31), pinHead, trickle);
  ASSERT_EQ(pins.reading.size(), static_cast<std::size_t>(kSlowBodies))
      << (pins.refused.empty() ? "" : pins.refused.front());

  TestBrowser owner(Origin(), oidc_.CaPath());
  EXPECT_EQ(owner.Post("/api/setup/verify-pin", R"({"pin":")" + pin_ + R"("})").status, 200);
  EXPECT_EQ(ConnectStep("0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9"), 200);
  EXPECT_EQ(SignIn(owner), "/");
  EXPECT_EQ(owner.Get("/api/admin/settings").status, 200);
  for (int fd : pins.reading) EXPECT_TRUE(StillWaiting(fd)) << "a slow body was answered";

  // After setup: verify-pin refuses at once, without waiting for its body.
  const auto late = OpenSlowBodies(port_, kSlowBodies, anonymousSource(32), pinHead, trickle);
  EXPECT_TRUE(late.reading.empty());
  ASSERT_EQ(late.refused.size(), static_cast<std::size_t>(kSlowBodies));
  for (const auto& answer : late.refused) EXPECT_EQ(answer.rfind("HTTP/1.1 409", 0), 0u) << answer;

  // One player's uploads, from two addresses: a few are read, the rest refused.
  const std::string uploadHead =
      Head("PUT", "/api/save/WorldSave", kUploadBytes,
           "Authorization: Bearer " + oidc_.IssueGameTicket(kUploader) + "\r\n");
  const auto uploads = OpenSlowBodies(
      port_, kSlowBodies, [](int i) { return "127.0.33." + std::to_string(1 + i % 2); }, uploadHead,
      trickle);
  EXPECT_EQ(uploads.reading.size(), web::host::kMaxBodiesInFlightPerUser);
  EXPECT_EQ(uploads.refused.size(), kSlowBodies - web::host::kMaxBodiesInFlightPerUser);
  for (const auto& answer : uploads.refused) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
  }

  EXPECT_EQ(ConnectStep("1c2d3e4f-5061-4728-93a4-b5c6d7e8f9a0"), 200);
  TestBrowser colleague(Origin(), oidc_.CaPath());
  EXPECT_EQ(SignIn(colleague), "/");
  EXPECT_EQ(colleague.Get("/api/admin/settings").status, 200);
  EXPECT_EQ(owner.Get("/api/auth/me").status, 200);
  for (int fd : pins.reading) EXPECT_TRUE(StillWaiting(fd)) << "a slow body was answered";
  for (int fd : uploads.reading) EXPECT_TRUE(StillWaiting(fd)) << "a slow upload was answered";

  // Once the slow uploads are gone, the player's own upload is taken whole,
  // and no half-written file of theirs stays behind.
  trickle.CloseAll();
  platform::http::HttpClient client;
  platform::http::ClientRequest upload;
  upload.method = "PUT";
  upload.url = Origin() + "/api/save/WorldSave";
  upload.headers.Set("Authorization", "Bearer " + oidc_.IssueGameTicket(kUploader));
  upload.body = std::string(300'000, 'w');
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The server may not yet have seen every closed upload go.
  while ((status = client.Send(upload).status) == 429 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, 204);
  const auto saves = folder_.Root() / "saves";
  std::size_t entries = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    entries = static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(saves),
                                                     std::filesystem::directory_iterator()));
    if (entries == 1) break;
    std::this_thread::sleep_for(50ms);  // the server removes them as it sees the closes
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(std::filesystem::file_size(saves / "world.sav"), upload.body.size());
}

// Sent, before setup: 17 anonymous verify-pin bodies from 3 addresses, each
// declaring 1,048,576 bytes; 16 send all but the last byte at once, one
// sends 16 bytes, then nothing. Used to happen: together they filled the 16
// MiB all bodies in memory share to the byte, so the owner's right PIN got a
// bare 503 (still at 65 s), and each held body owed the minimum rate only on
// what it had sent, so it could stall for over an hour. Must happen: the
// owner's right PIN answers 200 at once, held bodies refused for memory are
// told 503 with Retry-After, and every held body is answered 408 a few
// seconds after it stopped.
TEST_F(SlowBodies, HeldAnonymousBodiesLeaveTheOwnerTheirPin) {
  constexpr int kHeld = 17;
  const std::string head =
      "POST /api/setup/verify-pin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(kPinBodyBytes) + "\r\n\r\n";
  std::vector<int> held;
  std::vector<std::string> requests;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = e2e::ConnectFrom(port_, "127.0.34." + std::to_string(1 + i % 3));
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    requests.push_back(head + std::string(i == 0 ? 16 : kPinBodyBytes - 1, ' '));
  }
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < held.size(); ++i) {
    senders.emplace_back([fd = held[i], &request = requests[i]] {
      // A refused body's connection may close before all of it is sent.
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    });
  }
  for (auto& sender : senders) sender.join();
  // Every body is with the server (or refused) before the owner comes.
  std::vector<std::string> answers(held.size());
  const auto takenBy = std::chrono::steady_clock::now() + 20s;
  for (bool pending = true; pending && std::chrono::steady_clock::now() < takenBy;) {
    pending = false;
    for (std::size_t i = 0; i < held.size(); ++i) {
      pollfd p{held[i], POLLIN, 0};
      if (answers[i].empty() && ::poll(&p, 1, 0) == 1) answers[i] = e2e::ReadHead(held[i], takenBy);
      int unsent = 0;
      pending =
          pending || (answers[i].empty() && ::ioctl(held[i], SIOCOUTQ, &unsent) == 0 && unsent > 0);
    }
    if (pending) std::this_thread::sleep_for(10ms);  // polling with a deadline
  }
  for (const auto& answer : answers) {
    if (answer.empty()) continue;
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
  }

  const auto asked = std::chrono::steady_clock::now();
  TestBrowser owner(Origin(), oidc_.CaPath());
  EXPECT_EQ(owner.Post("/api/setup/verify-pin", R"({"pin":")" + pin_ + R"("})").status, 200);
  // Well before the held bodies time out.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);

  const auto stalledBy = std::chrono::steady_clock::now() + 30s;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (answers[i].empty()) answers[i] = e2e::ReadHead(held[i], stalledBy);
    EXPECT_TRUE(answers[i].rfind("HTTP/1.1 408", 0) == 0 ||
                answers[i].rfind("HTTP/1.1 503", 0) == 0)
        << i << ": " << answers[i];
    ::close(held[i]);
  }
}

}  // namespace
}  // namespace slow_bodies_e2e
