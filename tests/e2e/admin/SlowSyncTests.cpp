// The built server on a disk whose syncs stall: each fsync and fdatasync of the process held
// seconds by the fault library loaded with LD_PRELOAD (DiskFaults), on demand.

#include <gtest/gtest.h>
#include <signal.h>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "AdminServerTest.h"
#include "e2e/support/AdminSession.h"
#include "e2e/support/ConnectBurst.h"
#include "e2e/support/DiskFaults.h"
#include "e2e/support/Eventually.h"
#include "e2e/support/ServerProcess.h"
#include "platform/http/HttpClient.h"
#include "support/OidcServer.h"
#include "web/db/GroupCommitWriter.h"

namespace admin_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SlowSyncE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = e2e::FreePort();
    folder_.WriteConfig(e2e::ServerFolder::SignOnConfig(port_, oidc_.Issuer(), oidc_.CaPath()));
    e2e::ServerLaunch launch;
    launch.env = faults_.Environment();
    server_ = std::make_unique<e2e::ServerProcess>(folder_, launch);
    ASSERT_TRUE(server_->WaitForOutput("Web server started on")) << server_->Output();
    admin_ = e2e::SeedAdministrator(folder_.Root());
  }
  void TearDown() override {
    SetSyncDelay(0ms);
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(30s), 0) << server_->Output();
  }

  void SetSyncDelay(std::chrono::milliseconds delay) { faults_.DelaySyncs(delay); }

  platform::http::ClientResponse Admin(const std::string& method, const std::string& path) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    r.headers.Set("Cookie", admin_);
    if (method == "POST") r.headers.Set("Content-Type", "application/json");
    return client_.Send(r);
  }
  platform::http::ClientResponse ConnectWith(const std::string& ticket) {
    platform::http::ClientRequest r;
    r.method = "POST";
    r.url = fmt::format("http://127.0.0.1:{}/api/game/connect", port_);
    r.headers.Set("Authorization", "Bearer " + ticket);
    return client_.Send(r);
  }

  relay_test_support::OidcServer& oidc_ = relay_test_support::OidcServer::Shared();
  e2e::ServerFolder folder_;
  e2e::DiskFaults faults_{folder_.Root()};
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::ServerProcess> server_;
  std::string admin_;
  platform::http::HttpClient client_{[] {
    platform::http::HttpClientOptions options;
    options.timeout = 40s;
    return options;
  }()};
};

std::string Player(int i) { return fmt::format("7a8b9c0d-0000-4000-8000-{:012}", i); }

// Every sync of the disk takes 8 s while 4 whitelist additions and 4 first connects arrive
// at once (the connects of one address are limited to 10 a minute). Used to happen: the first
// committer ran the 8 s sync itself and every commit made meanwhile waited for it and then for the
// next, so the answers came 8 to 16 s late with every waiting handler held. Must happen: no answer
// waits longer than the writer's bound (5 s) and a little: the connects get their tickets, the
// whitelist additions are in force and answered as not known to be on the disk.
TEST_F(SlowSyncE2e, AStalledDiskSyncHoldsNoWriterPastItsBound) {
  constexpr int kEach = 4;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_EQ(ConnectWith(oidc_.IssueGameTicket(Player(i))).status, 200) << i;
  }
  std::vector<std::string> tickets;
  for (int i = 0; i < kEach; ++i) tickets.push_back(oidc_.IssueGameTicket(Player(100 + i)));

  constexpr auto kSync = 8s;
  SetSyncDelay(kSync);
  struct Answer {
    int status = 0;
    Clock::duration took{};
  };
  std::vector<std::future<Answer>> whitelists;
  std::vector<std::future<Answer>> connects;
  for (int i = 0; i < kEach; ++i) {
    whitelists.push_back(std::async(std::launch::async, [this, i] {
      const auto start = Clock::now();
      const int status =
          Admin("POST", "/api/admin/game-players/" + Player(i) + "/whitelist").status;
      return Answer{status, Clock::now() - start};
    }));
    connects.push_back(std::async(std::launch::async, [this, &tickets, i] {
      const auto start = Clock::now();
      const int status = ConnectWith(tickets[i]).status;
      return Answer{status, Clock::now() - start};
    }));
  }
  const auto bound = web::db::GroupCommitWriter::kMaxDurableWait + 2s;
  for (int i = 0; i < kEach; ++i) {
    const auto whitelist = whitelists[i].get();
    const auto connect = connects[i].get();
    EXPECT_LT(whitelist.took, bound) << "whitelist " << i;
    EXPECT_LT(connect.took, bound) << "connect " << i;
    EXPECT_EQ(connect.status, 200) << "connect " << i;
    // In force, not known to be on the disk: never answered as stored.
    EXPECT_TRUE(whitelist.status == 204 || whitelist.status == 500)
        << "whitelist " << i << ": " << whitelist.status;
  }
  SetSyncDelay(0ms);

  const auto list = Admin("GET", "/api/admin/game-players?scope=whitelist");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(fmt::format("\"whitelistedCount\":{}", kEach)), std::string::npos)
      << list.body;
}

std::string Seeded(int i) { return fmt::format("5eed0000-0000-4000-8000-{:012}", i); }

std::string WhitelistRequest(const std::string& cookie, const std::string& guid) {
  return "POST /api/admin/game-players/" + guid +
         "/whitelist HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
         "application/json\r\nContent-Length: 2\r\nCookie: " +
         cookie + "\r\n\r\n{}";
}

// Every sync of the disk takes 8 s while 48 new players connect and 48 whitelist additions
// arrive at once, each from an address of its own; a players list, a status read and /ping
// are sent beside them once the first commits are in. Used to happen: each commit held one of
// the 16 waiting-handler threads for up to the writer's 5 s bound, so the connects were
// answered 16 every 5 s (the last after 15 s), the writes after them, and the players list
// queued behind them all. Must happen: no connect waits for the sync of its join record, and
// no write's wait holds a thread: every connect and the reads beside them are answered before
// any write is, and every write within the bound and a little, not confirmed and in force.
TEST_F(SlowSyncE2e, WritesWaitingForAStalledDiskHoldNoHandlerThread) {
  constexpr int kEach = 48;
  {
    SQLite::Database db((folder_.Root() / "data" / "web.db").string(), SQLite::OPEN_READWRITE);
    for (int i = 0; i < kEach; ++i) {
      db.exec("INSERT INTO GamePlayers (UserGuid, Nickname) VALUES ('" + Seeded(i) + "', 'S')");
    }
  }
  std::vector<e2e::BurstCall> calls(2 * kEach);
  for (int i = 0; i < kEach; ++i) {
    calls[i].source = e2e::BurstSource(41, i);
    calls[i].request = e2e::ConnectRequest(oidc_.IssueGameTicket(Player(200 + i)));
    calls[kEach + i].source = e2e::BurstSource(42, i);
    calls[kEach + i].request = WhitelistRequest(admin_, Seeded(i));
  }
  const auto committed = [&] {
    SQLite::Database db((folder_.Root() / "data" / "web.db").string(), SQLite::OPEN_READONLY);
    return db
        .execAndGet(
            "SELECT (SELECT COUNT(*) FROM GamePlayers WHERE UserGuid LIKE "
            "'7a8b9c0d-%') + (SELECT COUNT(*) FROM WhitelistedPlayers)")
        .getInt();
  };

  SetSyncDelay(8s);
  const auto start = Clock::now();
  std::thread burst([&] { e2e::RunBurst(port_, calls, 8, 60s); });
  // Once a waiting-handler pool's worth of commits is in, each of them used to hold a thread.
  const bool busy = e2e::Eventually([&] { return committed() >= 16; }, 30s);
  const auto sideSent = Clock::now();
  const auto timed = [&](const std::string& path) {
    return std::async(std::launch::async, [this, path] {
      const auto status = Admin("GET", path).status;
      return std::make_pair(status, Clock::now());
    });
  };
  auto players = timed("/api/admin/game-players");
  auto status = timed("/api/admin/status");
  auto ping = timed("/ping");
  const auto sides = std::vector{players.get(), status.get(), ping.get()};
  burst.join();
  SetSyncDelay(0ms);
  ASSERT_TRUE(busy);

  auto firstWrite = Clock::time_point::max();
  auto lastWrite = start;
  auto lastConnect = start;
  for (int i = 0; i < kEach; ++i) {
    const auto& connect = calls[i];
    const auto& write = calls[kEach + i];
    EXPECT_EQ(connect.Status(), 200) << "connect " << i << ": " << connect.reply;
    EXPECT_EQ(write.Status(), 500) << "write " << i << ": " << write.reply;
    EXPECT_NE(write.reply.find("Server.NotDurable"), std::string::npos) << write.reply;
    firstWrite = std::min(firstWrite, write.end);
    lastWrite = std::max(lastWrite, write.end);
    lastConnect = std::max(lastConnect, connect.end);
  }
  // Each write waits the writer's bound from its own commit; the room above it is for a slow
  // machine's 96 turns, far below a second round of the bound.
  const auto bound = web::db::GroupCommitWriter::kMaxDurableWait + 8s;
  EXPECT_LT(lastWrite - start, bound);
  // None of them waits for the bound of any commit's sync, the first's included.
  const auto answeredBefore =
      std::min<Clock::duration>(firstWrite - start, web::db::GroupCommitWriter::kMaxDurableWait);
  EXPECT_LT(lastConnect - start, answeredBefore);
  for (const auto& [answer, at] : sides) {
    EXPECT_EQ(answer, 200);
    EXPECT_LT(at - start, answeredBefore);
  }
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf(
      "figures: last connect %lld ms, last write %lld ms, players list %lld ms, status %lld "
      "ms, ping %lld ms (sent %lld ms after the burst)\n",
      static_cast<long long>(ms(lastConnect - start)),
      static_cast<long long>(ms(lastWrite - start)),
      static_cast<long long>(ms(sides[0].second - sideSent)),
      static_cast<long long>(ms(sides[1].second - sideSent)),
      static_cast<long long>(ms(sides[2].second - sideSent)),
      static_cast<long long>(ms(sideSent - start)));

  const auto list = Admin("GET", "/api/admin/game-players?scope=whitelist");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(fmt::format("\"whitelistedCount\":{}", kEach)), std::string::npos)
      << list.body;
}

// A connection of this process to the server's database whose own hook keeps it from ever
// checkpointing, so that what it writes stays in the log.
class LogFiller {
 public:
  explicit LogFiller(const std::filesystem::path& file)
      : db_(file.string(), SQLite::OPEN_READWRITE) {
    sqlite3_wal_hook(
        db_.getHandle(),
        [](void* count, sqlite3*, const char*, int n) {
          *static_cast<int*>(count) = n;
          return SQLITE_OK;
        },
        &frames_);
    db_.exec("CREATE TABLE LogFiller (Id INTEGER PRIMARY KEY, Bulk BLOB)");
    pageSize_ = db_.execAndGet("PRAGMA page_size").getInt();
  }
  // The players Seeded(0) to Seeded(count - 1), for whitelist additions to name.
  void SeedPlayers(int count) {
    for (int i = 0; i < count; ++i) {
      db_.exec("INSERT INTO GamePlayers (UserGuid, Nickname) VALUES ('" + Seeded(i) + "', 'S')");
    }
  }
  // About `pages` more frames in the log.
  void Fill(int pages) {
    db_.exec(fmt::format("INSERT INTO LogFiller (Bulk) VALUES (zeroblob({}))",
                         static_cast<long long>(pages) * pageSize_));
  }
  // The frames in the log after this connection's last commit.
  int Frames() const { return frames_; }
  int PageSize() const { return pageSize_; }

 private:
  SQLite::Database db_;
  int frames_ = 0;
  int pageSize_ = 0;
};

// Every flush of the disk (SQLite's own too) takes 8 s while the log is already past the length
// at which a checkpoint is due (filled by this process, whose own hook keeps it from
// checkpointing), and 8 new players connect and 8 whitelist additions arrive at once, each
// from an address of its own. Used to happen: the commit that found the log that long ran the
// checkpoint inside its COMMIT, holding the write turn through a flush of the log and one of
// the database file, and each later commit ran one too while the log stayed that long: the
// connects were answered 500 after the writer's 30 s busy timeout, the writes 21 to 30 s late.
// Must happen:
// every connect is answered within 1 s and every write within the writer's bound and a
// little, all while the checkpoint is still flushing (the file has not grown yet); then the
// checkpoint copies the log into the file.
TEST_F(SlowSyncE2e, ACheckpointOnAStalledDiskHoldsNoConnectAndNoWrite) {
  constexpr int kEach = 8;
  const auto file = folder_.Root() / "data" / "web.db";
  LogFiller filler(file);
  filler.SeedPlayers(kEach);
  filler.Fill(web::db::GroupCommitWriter::kCheckpointFrames);
  ASSERT_GT(filler.Frames(), web::db::GroupCommitWriter::kCheckpointFrames);
  const auto sizeBefore = std::filesystem::file_size(file);

  std::vector<e2e::BurstCall> calls(2 * kEach);
  for (int i = 0; i < kEach; ++i) {
    calls[i].source = e2e::BurstSource(43, i);
    calls[i].request = e2e::ConnectRequest(oidc_.IssueGameTicket(Player(300 + i)));
    calls[kEach + i].source = e2e::BurstSource(44, i);
    calls[kEach + i].request = WhitelistRequest(admin_, Seeded(i));
  }
  SetSyncDelay(8s);
  const auto start = Clock::now();
  e2e::RunBurst(port_, calls, 2 * kEach, 60s);
  const auto sizeAnswered = std::filesystem::file_size(file);
  SetSyncDelay(0ms);

  for (int i = 0; i < kEach; ++i) {
    const auto& connect = calls[i];
    const auto& write = calls[kEach + i];
    EXPECT_EQ(connect.Status(), 200) << "connect " << i << ": " << connect.reply;
    EXPECT_LT(connect.end - start, 1s) << "connect " << i;
    // In force; told stored or not known to be on the disk.
    EXPECT_TRUE(
        write.Status() == 204 ||
        (write.Status() == 500 && write.reply.find("Server.NotDurable") != std::string::npos))
        << "write " << i << ": " << write.reply;
    EXPECT_LT(write.end - start, web::db::GroupCommitWriter::kMaxDurableWait + 1500ms)
        << "write " << i;
  }
  EXPECT_EQ(sizeAnswered, sizeBefore) << "the checkpoint was still flushing the log";
  EXPECT_TRUE(e2e::Eventually([&] { return std::filesystem::file_size(file) > sizeBefore; }, 30s))
      << "the checkpoint copied the log into the file";

  const auto list = Admin("GET", "/api/admin/game-players?scope=whitelist");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find(fmt::format("\"whitelistedCount\":{}", kEach)), std::string::npos)
      << list.body;
}

// The log at the longest the writer lets it grow (filled by this process, whose own hook keeps
// it from checkpointing) while every flush of the database file fails, so that no checkpoint
// can copy the log in. Used to happen: every write went on adding to the log, without bound.
// Must happen: the write that finds the log that long is in force; those after it wait at most
// the writer's bound and are answered 500 {"code":"Server.WriteFailed"} with nothing stored,
// while reads are answered at once; once the file flushes again the checkpoint copies the
// log in, writes are stored again and the log's file is cut back.
TEST_F(SlowSyncE2e, ALogTheDiskCannotCopyInStopsGrowingAndRefusesWrites) {
  LogFiller filler(folder_.Root() / "data" / "web.db");
  filler.SeedPlayers(3);
  filler.Fill(web::db::GroupCommitWriter::kMaxLogFrames);
  ASSERT_GE(filler.Frames(), web::db::GroupCommitWriter::kMaxLogFrames);
  faults_.FailSyncs("EIO", "data/web.db");

  const auto whitelist = [&](int i) {
    return Admin("POST", "/api/admin/game-players/" + Seeded(i) + "/whitelist");
  };
  // In force; its sync may end after a checkpoint's failed flush of the file.
  const auto filled = whitelist(0);
  EXPECT_TRUE(filled.status == 204 || filled.body == R"({"code":"Server.NotDurable"})")
      << filled.status << " " << filled.body;
  const auto start = Clock::now();
  auto refused = std::async(std::launch::async, [&] { return whitelist(1); });
  const auto players = Admin("GET", "/api/admin/game-players");
  const auto read = Clock::now() - start;
  const auto answer = refused.get();
  const auto waited = Clock::now() - start;
  EXPECT_EQ(players.status, 200);
  EXPECT_LT(read, 1s);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, R"({"code":"Server.WriteFailed"})");
  EXPECT_LT(waited, web::db::GroupCommitWriter::kMaxDurableWait + 1500ms);

  faults_.Clear();
  EXPECT_TRUE(e2e::Eventually([&] { return whitelist(2).status == 204; }, 30s));
  const auto list = Admin("GET", "/api/admin/game-players?scope=whitelist");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"whitelistedCount\":2"), std::string::npos) << list.body;
  // Cut back to the length at which a checkpoint is due and the last commit's frames.
  EXPECT_LT(std::filesystem::file_size(folder_.Root() / "data" / "web.db-wal"),
            2u * web::db::GroupCommitWriter::kCheckpointFrames * (filler.PageSize() + 24u));
}

}  // namespace
}  // namespace admin_e2e
