/*
 * Calls the save upload and download handlers directly, without a server, and checks both the
 * responses and the files left under the saves folder. Put and Get share one base folder and
 * default player; an upload may be answered later, so its response goes through Settled before the
 * status is read. World uploads end in saves/world.sav, player uploads in one file per player
 * under saves/players. The tests cover round trips, refused or aborted uploads that must leave the
 * old save alone, and parallel uploads; the last one checks how file names are written into a
 * Content-Disposition header.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <stop_token>
#include <thread>

#include "GameApiTestSupport.h"
#include "platform/http/LaterResponse.h"
#include "support/TestFiles.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/service/FileResults.h"
#include "web/service/SaveEndpoints.h"
#include "web/service/SaveFlusher.h"

namespace web::service {
namespace {

// A response's body, also when it is a file sent from disk.
std::string BodyOf(const platform::http::Response& response) {
  if (!response.file) return response.body;
  std::string bytes(response.file->Size(), '\0');
  bytes.resize(response.file->ReadAt(0, {bytes.data(), bytes.size()}));
  return bytes;
}

// The answer as the connection sends it: one given later is waited for.
platform::http::Response Settled(platform::http::Response response) {
  if (!response.later) return response;
  // The callback owns a share of the promise, so an answer that comes after the timeout below
  // still sets a live object. A std::promise cannot be copied, so the pointer also keeps the
  // lambda copyable.
  auto ready = std::make_shared<std::promise<void>>();
  auto given = ready->get_future();
  response.later->OnReady([ready] { ready->set_value(); });
  // The wait is bounded so that a missing answer fails the test instead of hanging it; status 0
  // equals none of the codes the tests expect.
  if (given.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer came";
    return platform::http::Response::Status(0);
  }
  return response.later->Take();
}

namespace fs = std::filesystem;
using SaveEndpoints::FileType;

using test_support::ReadFile;

class SavesTest : public ::testing::Test {
 protected:
  testing::BaseFolder base;
  // Members are built in this order: the database needs the folder and the repository needs the
  // unit of work. Destruction runs in reverse, so uow outlives bans.
  std::unique_ptr<web::db::UnitOfWork> uow = testing::MigratedDatabase(base.Path());
  web::db::BannedPlayerRepository bans{*uow};
  platform::io::Guid player = platform::io::Guid::NewGuid();
  std::shared_ptr<SaveFlusher> flusher = std::make_shared<SaveFlusher>();

  // Without `who` the request is the fixture's player, so this helper cannot send an anonymous
  // one; tests build that themselves with TicketRequest(std::nullopt).
  platform::http::Response Put(FileType type, std::string body,
                               std::optional<platform::io::Guid> who = std::nullopt) {
    auto request = testing::TicketRequest(who ? who : player);
    request.body = std::move(body);
    return Settled(SaveEndpoints::HandlePutSave(type, request, base.Path(), bans, flusher));
  }
  platform::http::Response Get(FileType type,
                               std::optional<platform::io::Guid> who = std::nullopt) {
    auto request = testing::TicketRequest(who ? who : player);
    return SaveEndpoints::HandleGetSave(type, request, base.Path());
  }
  // Does not descend, so "players" counts as one entry. The order is unspecified, which is why
  // tests compare only the size or a list of one.
  std::vector<fs::path> FilesIn(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(SavesTest, NamesAndZipDetection) {
  // The mixed-case id comes out in lower case without hyphens, so a player has one file name
  // however the id was spelled.
  const auto guid = *platform::io::Guid::TryParse("0123ABCD-4567-89ab-cdef-0123456789AB");
  EXPECT_EQ(SaveEndpoints::GetPlayerSaveFileName(guid),
            "player_0123abcd456789abcdef0123456789ab.sav");
  // The views carry explicit lengths: all four signature bytes are required, and a shorter or
  // empty view is simply no zip.
  EXPECT_TRUE(SaveEndpoints::IsZipArchive(std::string_view("PK\x03\x04", 4)));
  EXPECT_FALSE(SaveEndpoints::IsZipArchive(std::string_view("PK\x03", 3)));
  EXPECT_FALSE(SaveEndpoints::IsZipArchive(std::string_view()));
}

TEST_F(SavesTest, RoundTripOfBothSaves) {
  EXPECT_EQ(Get(FileType::WorldSave).status, 404);       // no "saves" folder
  EXPECT_EQ(Get(static_cast<FileType>(7)).status, 404);  // folder test comes first
  // The length is given because the text holds a NUL, where a plain construction would stop: 4 + 5
  // + 1 + 5 characters and the literal's own terminator make 16. The leading signature is what
  // yields application/zip below.
  const std::string world("PK\x03\x04world\0bytes", 16);
  ASSERT_EQ(Put(FileType::WorldSave, world).status, 204);
  auto got = Get(FileType::WorldSave);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(BodyOf(got), world);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(got.headers.Get("Content-Length"), "16");
  EXPECT_EQ(got.headers.Get("Content-Disposition"), "attachment; filename=\"world.sav\"");

  EXPECT_EQ(Get(FileType::PlayerSave).status, 404);
  // An empty upload is a valid save: it is read back with 200 and an empty body, not 404, and
  // without a zip signature it is sent as application/octet-stream.
  ASSERT_EQ(Put(FileType::PlayerSave, "").status, 204);  // creates saves/players
  got = Get(FileType::PlayerSave);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(BodyOf(got), "");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/octet-stream");
  const auto name = SaveEndpoints::GetPlayerSaveFileName(player);
  EXPECT_EQ(got.headers.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_TRUE(fs::exists(base.Path() / "saves" / "players" / name));

  // Another player's save is its own file; a shorter upload leaves no tail.
  const auto other = platform::io::Guid::NewGuid();
  ASSERT_EQ(Put(FileType::PlayerSave, "other's", other).status, 204);
  EXPECT_EQ(BodyOf(Get(FileType::PlayerSave)), "");
  ASSERT_EQ(Put(FileType::WorldSave, "x").status, 204);
  EXPECT_EQ(ReadFile(base.Path() / "saves" / "world.sav"), "x");
  EXPECT_EQ(FilesIn(base.Path() / "saves").size(), 2u);  // world.sav and players, no temp files

  // The same request got 404 at the top of this test; now that the saves folder exists, the type
  // check is reached and answers 400.
  EXPECT_EQ(Get(static_cast<FileType>(7)).body, "{\"code\":\"Save.InvalidFileType\"}");
  EXPECT_EQ(Get(static_cast<FileType>(7)).status, 400);
}

TEST_F(SavesTest, RefusalsLeaveTheOldSave) {
  ASSERT_EQ(Put(FileType::WorldSave, "old").status, 204);
  EXPECT_EQ(Put(static_cast<FileType>(2), "new").status, 400);

  auto anonymous = testing::TicketRequest(std::nullopt);
  anonymous.body = "new";
  EXPECT_EQ(
      SaveEndpoints::HandlePutSave(FileType::PlayerSave, anonymous, base.Path(), bans, flusher)
          .status,
      401);
  EXPECT_EQ(SaveEndpoints::HandleGetSave(FileType::PlayerSave, anonymous, base.Path()).status, 401);

  std::string huge(30'000'001, 'z');
  EXPECT_EQ(Put(FileType::WorldSave, std::move(huge)).status, 413);

  // A client that goes away mid-upload never replaces the save.
  std::stop_source gone;
  // The stop is requested before the call, so the handler meets a token that is already set. It is
  // called directly because Put offers no way to pass a token.
  gone.request_stop();
  auto aborted = testing::TicketRequest(player);
  aborted.body = std::string(200'000, 'n');
  aborted.aborted = gone.get_token();
  EXPECT_THROW(
      SaveEndpoints::HandlePutSave(FileType::WorldSave, aborted, base.Path(), bans, flusher),
      std::runtime_error);

  // The ban comes after the other cases because it hits the player they use; earlier, it could
  // have hidden their own refusals behind a 403.
  bans.BanAsync(player.ToString(), std::nullopt, std::nullopt, std::nullopt);
  const auto banned = Put(FileType::WorldSave, "new");
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.body, "{\"reason\":\"Banned\"}");
  EXPECT_EQ(Put(FileType::PlayerSave, "new").status, 403);

  EXPECT_EQ(ReadFile(base.Path() / "saves" / "world.sav"), "old");
  // No "players" folder either: the refused player uploads did not even create it.
  EXPECT_EQ(FilesIn(base.Path() / "saves"), std::vector<fs::path>{"world.sav"});
}

// Nobody is banned; safe to share between threads.
class NoBans final : public web::db::IBannedPlayerRepository {
 public:
  // None of the overrides touches any state, so concurrent calls have nothing to race on.
  bool IsBannedAsync(const std::string&) override { return false; }
  std::int32_t GetActiveCountAsync() override { return 0; }
  std::set<std::string> GetActiveGuidsAsync(const std::vector<std::string>&) override { return {}; }
  std::set<std::string> GetAllActiveGuidsAsync() override { return {}; }
  bool BanAsync(const std::string&, std::optional<std::int64_t>, const std::optional<std::string>&,
                std::optional<web::db::DbTime>) override {
    return false;
  }
  bool UnbanAsync(const std::string&) override { return false; }
};

// Four writers each upload the whole save three times, each with its own letter from 'a' to 'd'.
// Two uploads sharing a file could leave mixed letters or a wrong size; which writer comes last is
// left open.
TEST_F(SavesTest, OverlappingUploadsNeverMix) {
  constexpr int kWriters = 4;
  constexpr std::size_t kBytes = 2'000'000;
  NoBans noBans;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is copied because the loop changes it while threads run; the references hold
    // because every thread is joined before the test ends.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto request = testing::TicketRequest(player);
        request.body = std::string(kBytes, static_cast<char>('a' + i));
        EXPECT_EQ(Settled(SaveEndpoints::HandlePutSave(FileType::WorldSave, request, base.Path(),
                                                       noBans, flusher))
                      .status,
                  204);
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto saved = ReadFile(base.Path() / "saves" / "world.sav");
  ASSERT_EQ(saved.size(), kBytes);
  // Finds nothing only if every byte equals the first. The size assertion above also keeps front()
  // away from an empty string.
  EXPECT_EQ(saved.find_first_not_of(saved.front()), std::string::npos);
  EXPECT_EQ(FilesIn(base.Path() / "saves"), std::vector<fs::path>{"world.sav"});
}

TEST(SaveDisposition, NamesAreEscaped) {
  // The quoted form replaces each awkward byte with an underscore, and filename* carries the exact
  // name percent-encoded.
  EXPECT_EQ(AttachmentDisposition("a\"b\\c.zip"),
            "attachment; filename=\"a_b_c.zip\"; filename*=UTF-8''a%22b%5Cc.zip");
  // The literal is split because the 'd' would otherwise be read as part of the hex escape. The
  // two UTF-8 bytes of the letter become two underscores.
  EXPECT_EQ(AttachmentDisposition("m\xC3\xB6"
                                  "d x.zip"),
            "attachment; filename=\"m__d x.zip\"; filename*=UTF-8''m%C3%B6d%20x.zip");
  // A raw CR LF would end the header and let the rest of the name start a new one, so both bytes
  // are replaced.
  EXPECT_EQ(
      AttachmentDisposition("bad\r\nSet-Cookie: x"),
      "attachment; filename=\"bad__Set-Cookie: x\"; filename*=UTF-8''bad%0D%0ASet-Cookie%3A%20x");
}

}  // namespace
}  // namespace web::service
