// The built server when a restart brings its players to the connect step all
// at once: the burst is served, not refused, and a crash in the middle of it
// loses no write that was answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/ConnectBurst.h"
#include "e2e/support/ServerProcess.h"
#include "platform/io/Guid.h"
#include "support/OidcServer.h"

namespace web_e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kPlayersPerAddress = 8;
// Past the 1,024 jobs the waiting pool used to queue at most.
constexpr int kBurstPlayers = 1500;
constexpr int kCrashPlayers = 600;
// The connection cap of the web host: a full server's restart.
constexpr int kFullServerPlayers = 4096;
// Answers to wait for before the kill; the rest of the burst is cut off.
constexpr int kAnsweredBeforeKill = 150;
constexpr std::size_t kClientThreads = 8;
constexpr auto kBurstDeadline = std::chrono::seconds(300);

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class ConnectBurst : public ::testing::Test {
 protected:
  void StartServer() {
    if (port_ == 0) {
      port_ = e2e::FreePort();
      folder_.WriteConfig(e2e::ServerFolder::SignOnConfig(port_, oidc_.Issuer(), oidc_.CaPath()));
    }
    server_ = std::make_unique<e2e::ServerProcess>(folder_);
    ASSERT_TRUE(server_->WaitForOutput("Web server started on")) << server_->Output();
  }
  void TearDown() override {
    if (!server_ || server_->WaitForExit(0ms)) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(60s), 0) << server_->Output().substr(0, 4000);
  }

  // `count` distinct players' connect calls, 8 per source address.
  std::vector<e2e::BurstCall> Players(int count, int block, std::vector<std::string>& subjects) {
    std::vector<e2e::BurstCall> calls(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      subjects.push_back(platform::io::Guid::NewGuid().ToString());
      calls[i].source = e2e::BurstSource(block, i / kPlayersPerAddress);
      calls[i].request = e2e::ConnectRequest(oidc_.IssueGameTicket(subjects.back()));
    }
    return calls;
  }

  relay_test_support::OidcServer& oidc_ = relay_test_support::OidcServer::Shared();
  e2e::ServerFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::ServerProcess> server_;
};

// Used to happen: past 1,024 queued jobs every further connect got a bare 503
// (949 of 2,000), each refusal with a Warning of its own. Must happen: every
// player of a burst larger than that gets its ticket.
TEST_F(ConnectBurst, ABurstLargerThanTheOldQueueIsServed) {
  StartServer();
  std::vector<std::string> subjects;
  auto calls = Players(kBurstPlayers, 50, subjects);
  e2e::RunBurst(port_, calls, kClientThreads, kBurstDeadline);
  std::map<int, int> statuses;
  for (const auto& call : calls) ++statuses[call.Status()];
  EXPECT_EQ(statuses[200], kBurstPlayers) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.count(503), 0u);
  for (const auto& call : calls) {
    if (call.Status() != 200) continue;
    EXPECT_FALSE(call.JsonText("ticket").empty()) << call.reply;
    break;
  }
  EXPECT_EQ(server_->Output().find("every handler is busy"), std::string::npos);
}

// Sent: as many distinct players as the server has connections (4,096, 8
// per source address), all at once, each sending its whole request the
// moment it is connected. Used to happen: past the busy mark each newcomer
// displaced the oldest connection whose head was not parsed after 50 ms, so
// hundreds whose requests had arrived were closed with no answer at all.
// Must happen: a connection that has sent its request is never displaced,
// and every player gets its ticket.
TEST_F(ConnectBurst, AFullServersRestartIsAnsweredWhole) {
  StartServer();
  std::vector<std::string> subjects;
  auto calls = Players(kFullServerPlayers, 53, subjects);
  e2e::RunBurst(port_, calls, kClientThreads, kBurstDeadline);
  std::map<int, int> statuses;
  for (const auto& call : calls) ++statuses[call.Status()];
  EXPECT_EQ(statuses[200], kFullServerPlayers) << ::testing::PrintToString(statuses);
}

// The server is killed (SIGKILL) while a burst of connects is being answered:
// every player whose connect was answered 200 is in the database afterwards,
// read both by SQLite directly and by the restarted server's next connect.
TEST_F(ConnectBurst, AKillDuringTheBurstLosesNoAnsweredWrite) {
  StartServer();
  std::vector<std::string> subjects;
  auto calls = Players(kCrashPlayers, 51, subjects);
  std::atomic<int> answered{0};
  std::thread burst([&] {
    e2e::RunBurst(port_, calls, kClientThreads, kBurstDeadline, [&](std::size_t i) {
      if (calls[i].Status() == 200) ++answered;
    });
  });
  const auto until = std::chrono::steady_clock::now() + kBurstDeadline;
  while (answered.load() < kAnsweredBeforeKill && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  server_->Signal(SIGKILL);
  burst.join();
  ASSERT_TRUE(server_->WaitForExit(30s));
  ASSERT_GE(answered.load(), kAnsweredBeforeKill) << server_->Output().substr(0, 4000);

  std::vector<std::string> acknowledged;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Status() == 200) acknowledged.push_back(Lower(subjects[i]));
  }
  {
    SQLite::Database db((folder_.Root() / "data" / "web.db").string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    SQLite::Statement joins(db, "SELECT JoinCount FROM GamePlayers WHERE lower(UserGuid) = ?");
    int missing = 0;
    for (const auto& subject : acknowledged) {
      joins.reset();
      joins.bind(1, subject);
      if (!joins.executeStep() || joins.getColumn(0).getInt() < 1) ++missing;
    }
    EXPECT_EQ(missing, 0) << "of " << acknowledged.size() << " answered connects";
  }

  // The restarted server opens the same file and counts a second join.
  StartServer();
  std::vector<e2e::BurstCall> again(1);
  again[0].source = e2e::BurstSource(52, 0);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Status() != 200) continue;
    again[0].request = e2e::ConnectRequest(oidc_.IssueGameTicket(subjects[i]));
    e2e::RunBurst(port_, again, 1, 60s);
    EXPECT_EQ(again[0].Status(), 200) << again[0].reply;
    SQLite::Database db((folder_.Root() / "data" / "web.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement joins(db, "SELECT JoinCount FROM GamePlayers WHERE lower(UserGuid) = ?");
    joins.bind(1, Lower(subjects[i]));
    ASSERT_TRUE(joins.executeStep());
    EXPECT_EQ(joins.getColumn(0).getInt(), 2);
    break;
  }
}

}  // namespace
}  // namespace web_e2e
