// Save uploads of the built server while the disk under its saves stalls every flush: the
// preloaded fault library holds each fsync of the saves folder's files and folders seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "AdminServerTest.h"
#include "e2e/support/DiskFaults.h"
#include "e2e/support/Eventually.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpLimits.h"
#include "web/db/GroupCommitWriter.h"

namespace save_stall_e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kStall = 6s;
// What "at once" is given on a shared, sanitised build: far below one stalled flush.
constexpr auto kPrompt = 2s;
constexpr std::size_t kUploads = 24;
constexpr std::size_t kSaveBytes = 1024 * 1024;

std::string Player(std::size_t i) { return fmt::format("5a5a0000-0000-4000-8000-{:012}", i); }
std::string SaveFile(std::size_t i) {
  return fmt::format("player_5a5a0000000040008000{:012}.sav", i);
}

// The saves folder of the server at `root`, made first so that its faults can name it.
fs::path SavesFolder(const fs::path& root) {
  fs::create_directories(root / "saves" / "players");
  return root / "saves";
}

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uploads written whole into their temporary files, waiting for (or in) their flushes.
std::size_t WrittenUploads(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.path().filename().string().starts_with(".")) continue;
    if (entry.file_size(ec) == kSaveBytes) ++n;
  }
  return n;
}

struct Answer {
  int status = 0;  // 0: none within the client's time
  std::string body;
  Clock::duration took{};
};

class SaveStall : public e2e::AdminServerTest {
 protected:
  e2e::ServerLaunch Launch() override {
    e2e::ServerLaunch launch;
    launch.env = faults_.Environment();
    return launch;
  }
  void TearDown() override {
    faults_.Clear();
    AdminServerTest::TearDown();
  }

  static Answer Send(platform::http::ClientRequest request, std::chrono::seconds timeout) {
    platform::http::HttpClientOptions options;
    options.timeout = timeout;
    platform::http::HttpClient client(options);
    const auto start = Clock::now();
    Answer answer;
    try {
      const auto response = client.Send(request);
      answer.status = response.status;
      answer.body = response.body;
    } catch (const std::exception&) {
      answer.status = 0;
    }
    answer.took = Clock::now() - start;
    return answer;
  }
  platform::http::ClientRequest Request(const std::string& method, const std::string& path) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    return r;
  }
  platform::http::ClientRequest Upload(std::size_t i) {
    auto r = Request("PUT", "/api/save/PlayerSave");
    r.headers.Set("Authorization", "Bearer " + oidc_.IssueGameTicket(Player(i), "Saver"));
    r.headers.Set("Content-Type", "application/octet-stream");
    r.body = std::string(kSaveBytes, static_cast<char>('a' + i % 26));
    return r;
  }
  platform::http::ClientRequest AsAdmin(platform::http::ClientRequest r) {
    r.headers.Set("Cookie", admin_);
    if (r.method == "POST") r.headers.Set("Content-Type", "application/json");
    return r;
  }

  e2e::DiskFaults faults_{SavesFolder(folder_.Root())};
};

// Sent: 24 players upload 1 MiB saves at once while every flush under the saves folder takes
// 6 s; once they are all written and waiting for their flushes, a connect, the players list
// and a whitelist addition. Used to happen: each upload held a thread of the waiting handlers
// through its two flushes, so the three waited behind them 11 s and more, and the uploads were
// answered 12 and 24 s late. Must happen: the three are answered at once; each upload is
// answered within the writes' bound of 5 s after its body (204, or 500 "Server.NotDurable"
// with the new save in place), and every new save is the one in place.
TEST_F(SaveStall, SaveFlushesHoldNoHandlerTheOtherRoutesNeed) {
  faults_.DelaySyncs(kStall);
  const auto start = Clock::now();
  std::vector<std::future<Answer>> uploads;
  for (std::size_t i = 0; i < kUploads; ++i) {
    uploads.push_back(
        std::async(std::launch::async, [this, request = Upload(i)] { return Send(request, 60s); }));
  }
  const auto players = folder_.Root() / "saves" / "players";
  // As many as the waiting handlers could hold at once.
  ASSERT_TRUE(e2e::Eventually(
      [&] { return WrittenUploads(players) >= platform::http::kWaitingHandlerThreads; }, 30s))
      << WrittenUploads(players);
  const auto written = Clock::now() - start;

  auto connect = Request("POST", "/api/game/connect");
  connect.headers.Set("Authorization", "Bearer " + oidc_.IssueGameTicket(Player(900), "Newcomer"));
  const auto connected = Send(connect, 30s);
  const auto listed = Send(AsAdmin(Request("GET", "/api/admin/game-players")), 30s);
  const auto added =
      Send(AsAdmin(Request("POST", "/api/admin/game-players/" + Player(900) + "/whitelist")), 30s);
  EXPECT_EQ(connected.status, 200) << connected.body;
  EXPECT_LT(connected.took, kPrompt);
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_LT(listed.took, kPrompt);
  EXPECT_EQ(added.status, 204) << added.body;
  EXPECT_LT(added.took, kPrompt);

  // Each is answered within the bound of the moment its body was in.
  const auto bound = written + web::db::GroupCommitWriter::kMaxDurableWait + kPrompt;
  for (std::size_t i = 0; i < kUploads; ++i) {
    const auto answer = uploads[i].get();
    const bool stored = answer.status == 204;
    const bool inForce = answer.status == 500 && answer.body == R"({"code":"Server.NotDurable"})";
    EXPECT_TRUE(stored || inForce) << i << ": " << answer.status << " " << answer.body;
    EXPECT_LT(answer.took, bound) << i;
    EXPECT_EQ(Contents(players / SaveFile(i)), std::string(kSaveBytes, 'a' + i % 26)) << i;
  }
}

}  // namespace
}  // namespace save_stall_e2e
