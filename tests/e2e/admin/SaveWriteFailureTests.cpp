// Save uploads of the built server while its disk fails under them: the preloaded fault library
// fills the disk, hits a file-size limit or an I/O error on the save's writes, or breaks the
// save's sync or its folder's, and mends it again.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AdminServerTest.h"
#include "e2e/support/DiskFaults.h"
#include "platform/http/HttpClient.h"

namespace save_write_failure_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kPlayer = "5a1e0000-0000-4000-8000-0000000000b1";
const std::string kPlayerFile = "player_5a1e00000000400080000000000000b1.sav";

// One of the two saves a game client uploads, and where the server keeps it.
struct Save {
  const char* type;
  fs::path file;   // below the server's folder
  const char* at;  // the end of its folder's path, for a fault of that folder alone
};

// A fault of the disk and what an upload is answered while it lasts; `replaced`: the new save
// is in force (only its folder's sync failed), else the old one stays whole.
struct Fault {
  const char* name;
  std::function<void(const e2e::DiskFaults&, const Save&)> arm;
  int status;
  std::string code;
  bool replaced;
  const char* line;  // the words of its capped log line
};

std::vector<Fault> Faults() {
  const char* nothing = "the disk refused the write";
  return {
      {"a full disk", [](const auto& f, const Save&) { f.FailWrites("ENOSPC"); }, 507,
       "Server.DiskFull", false, "the disk is full"},
      {"a file-size limit", [](const auto& f, const Save&) { f.FailWrites("EFBIG"); }, 500,
       "Server.WriteFailed", false, nothing},
      {"an I/O error", [](const auto& f, const Save&) { f.FailWrites("EIO"); }, 500,
       "Server.WriteFailed", false, nothing},
      {"a failed sync of the new save",
       [](const auto& f, const Save&) { f.FailSyncs("EIO", ".tmp"); }, 500, "Server.WriteFailed",
       false, nothing},
      {"a failed sync of the folder",
       [](const auto& f, const Save& s) { f.FailSyncs("EIO", s.at); }, 500, "Server.NotDurable",
       true, "is in force, but the disk did not confirm it"},
  };
}

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary files of uploads in `folder` (names beginning with a dot).
std::size_t DotFiles(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with(".")) ++n;
  }
  return n;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SaveWriteFailures : public e2e::AdminServerTest {
 protected:
  e2e::ServerLaunch Launch() override {
    e2e::ServerLaunch launch;
    launch.env = faults_.Environment();
    return launch;
  }

  platform::http::ClientResponse Upload(const Save& save, const std::string& body) {
    platform::http::ClientRequest r;
    r.method = "PUT";
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/save/" + save.type;
    r.headers.Set("Authorization", "Bearer " + oidc_.IssueGameTicket(kPlayer, "Saver"));
    r.headers.Set("Content-Type", "application/octet-stream");
    r.body = body;
    return client_.Send(r);
  }

  e2e::DiskFaults faults_{folder_.Root()};
  platform::http::HttpClient client_{[] {
    platform::http::HttpClientOptions options;
    options.timeout = 30s;
    return options;
  }()};
};

// Sent: uploads of the world save and of a player's save, one small enough to arrive with its
// head and one of 1 MiB read piece by piece, while the disk fails each way of the table, then
// again once it works. Used to happen: every one got 500 with an empty body and an uncapped
// "Unhandled error", and one whose folder's sync failed got 204 as if it were safe on the disk.
// Must happen: each is answered the table's code; the old save stays whole and no temporary
// file is left, or, when only the folder's sync failed, the new save is in force and answered
// 500 "Server.NotDurable"; one capped line per kind tells the log; and the next upload once
// the disk works is stored and answered 204.
TEST_F(SaveWriteFailures, AnUploadTheDiskRefusesSaysWhatBecameOfTheSave) {
  const std::vector<Save> saves{
      {"WorldSave", fs::path("saves") / "world.sav", "/saves"},
      {"PlayerSave", fs::path("saves") / "players" / kPlayerFile, "/players"},
  };
  const std::vector<std::size_t> sizes{64, 1024 * 1024};
  std::map<std::string, std::size_t> failures;
  for (const auto& save : saves) {
    const auto file = folder_.Root() / save.file;
    ASSERT_EQ(Upload(save, "the first save").status, 204) << server_->Output();
    std::string stored = "the first save";
    for (const auto& fault : Faults()) {
      for (const auto size : sizes) {
        const std::string what =
            std::string(save.type) + ", " + std::to_string(size) + " bytes, " + fault.name;
        const std::string upload(size, static_cast<char>('a' + failures.size() % 26));
        fault.arm(faults_, save);
        const auto answer = Upload(save, upload);
        faults_.Clear();
        ++failures[fault.line];
        EXPECT_EQ(answer.status, fault.status) << what;
        EXPECT_EQ(answer.body, R"({"code":")" + fault.code + R"("})") << what;
        if (fault.replaced) stored = upload;
        EXPECT_TRUE(Contents(file) == stored) << what;
        EXPECT_EQ(DotFiles(file.parent_path()), 0u) << what;

        const std::string after = "mended after " + what;
        EXPECT_EQ(Upload(save, after).status, 204) << what;
        EXPECT_EQ(Contents(file), after) << what;
        stored = after;
      }
    }
  }
  const auto output = server_->Output();
  for (const auto& [line, count] : failures) {
    const auto lines = Occurrences(output, line);
    EXPECT_GE(lines, 1u) << line << "\n" << output;
    EXPECT_LT(lines, count) << line << "\n" << output;
  }
  EXPECT_EQ(Occurrences(output, "Unhandled error"), 0u) << output;
}

}  // namespace
}  // namespace save_write_failure_e2e
