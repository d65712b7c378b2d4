// The game client's whole road through the built server: a game ticket from
// the sign-on authority, the connect step over HTTP, the UDP connection to the
// relay with the issued ticket, then saves and mods over HTTP.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/ServerProcess.h"
#include "multiplayer/ConnectionTicket.h"
#include "platform/crypto/Base64.h"
#include "platform/http/HttpClient.h"
#include "support/OidcServer.h"
#include "support/RelayTestClient.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"

namespace gameclient_e2e {
namespace {

using namespace std::chrono_literals;
using relay::testing::RelayTestClient;

constexpr std::chrono::seconds kStopWait{30};
// The server gets this key through SERVER_API_KEY in Start, and the mods test sends the same
// constant in its header, so the two cannot drift apart.
constexpr const char* kApiKey = "e2e-automation-key";
// The two escapes are one letter in UTF-8, so the password is 7 letters but 8 bytes. A hex escape
// runs on through following hex digits; it ends here because n is not one.
constexpr const char* kPassword = "m\xC3\xBCnster";  // not ASCII: the header carries UTF-8

using test_support::Shell;

std::string B64(std::string_view text) {
  return platform::crypto::Base64Encode(platform::crypto::AsBytes(text));
}

// The sanitizer build answers slowly on a loaded machine.
platform::http::HttpClientOptions SlowClient() {
  platform::http::HttpClientOptions options;
  options.timeout = 20s;
  return options;
}

// Runs one server process per test, on a folder that outlives the process. A test calls Start
// before any request, because port_ is 0 until then. Calling Start again restarts the server on
// the same saves but on another port, which Url picks up from port_.
class ClientRoad : public ::testing::Test {
 protected:
  // Starts the server with the authority configured and `overrides` merged in.
  bool Start(boost::json::object overrides = {}) {
    port_ = e2e::FreePort();
    boost::json::object sso{{"Authority", oidc_.Issuer()}, {"CaBundlePath", oidc_.CaPath()}};
    // emplace_object replaces whatever stood under Web, so `overrides` can set other sections but
    // not this one.
    auto& web = overrides["Web"].emplace_object();
    web["Sso"] = std::move(sso);
    // Reporting stays on loopback, where nothing answers.
    overrides["MasterServerUrl"] = "http://127.0.0.1:9";
    folder_.WriteConfig(e2e::ServerFolder::DefaultConfig(port_, boost::json::serialize(overrides)));
    e2e::ServerLaunch launch;
    launch.env = {{"SERVER_API_KEY", kApiKey}};
    // The new process is launched before the assignment destroys the old object, so a test that
    // restarts the server ends and resets the old one first.
    server_ = std::make_unique<e2e::ServerProcess>(folder_, launch);
    // Both lines are needed: tests reach the relay over UDP and the web host over HTTP under the
    // same port number. If the first line does not come, the second is not waited for.
    return server_->WaitForOutput("Running server on port") &&
           server_->WaitForOutput("Web server started on");
  }
  void TearDown() override {
    if (!server_) return;
    server_->Signal(SIGTERM);
    // A server still running after the wait yields an empty result, which is not equal to 0, so a
    // hang fails here just as a bad exit code does.
    EXPECT_EQ(server_->WaitForExit(kStopWait), 0) << server_->Output();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  platform::http::ClientResponse Send(const std::string& method, const std::string& path,
                                      const std::string& authorization, std::string body = {},
                                      platform::http::Headers headers = {}) {
    platform::http::ClientRequest r;
    r.method = method;
    r.url = Url(path);
    r.headers = std::move(headers);
    // Set after the caller's headers are moved in, since the move would otherwise overwrite it.
    r.headers.Set("Authorization", authorization);
    r.body = std::move(body);
    return client_.Send(r);
  }
  std::string Bearer(const std::string& subject) {
    return "Bearer " + oidc_.IssueGameTicket(subject, "Player " + subject.substr(0, 4));
  }
  // `password` is the header value as sent, so callers encode it with B64 first. With nullopt the
  // header is left out altogether, which is not the same as sending an empty one.
  platform::http::ClientResponse Connect(const std::string& subject,
                                         const std::optional<std::string>& password) {
    platform::http::Headers headers;
    if (password) headers.Set("X-Server-Password", *password);
    return Send("POST", "/api/game/connect", Bearer(subject), {}, std::move(headers));
  }
  static std::optional<multiplayer::ConnectionTicket> TicketOf(
      const platform::http::ClientResponse& response) {
    // A refusal becomes an empty result, so callers can assert on it. A 200 whose body is not JSON
    // or has no ticket throws instead, which also fails the test.
    if (response.status != 200) return std::nullopt;
    const auto body = boost::json::parse(response.body).as_object();
    return multiplayer::ConnectionTicket::Parse(std::string_view(body.at("ticket").as_string()));
  }

  relay_test_support::OidcServer& oidc_ = relay_test_support::OidcServer::Shared();
  // Declared before server_, so it is destroyed after it: the process object is gone before its
  // folder.
  e2e::ServerFolder folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<e2e::ServerProcess> server_;
  platform::http::HttpClient client_{SlowClient()};
};

TEST_F(ClientRoad, TicketThenRelayHandshakeThenSaves) {
  ASSERT_TRUE(Start({{"Server", {{"Password", kPassword}}}})) << server_->Output();
  const std::string subject = "6a0f9e4c-2b1d-4c3e-8f70-5d2e1c0b9a01";

  // The wrong password comes first, so the ticket below also shows that a refused attempt does not
  // shut the player out.
  const auto refused = Connect(subject, B64("wrong"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"reason":"WrongPassword"})");
  const auto ticket = TicketOf(Connect(subject, B64(kPassword)));
  ASSERT_TRUE(ticket) << server_->Output();

  RelayTestClient game;
  ASSERT_TRUE(game.Connect(port_, relay::testing::OptionsFor(*ticket)));
  const auto handshake = game.WaitForHandshake(20s);
  ASSERT_TRUE(handshake) << server_->Output();
  EXPECT_NE(handshake->playerId, multiplayer::PlayerId());
  EXPECT_NE(handshake->ticket, *ticket);  // the next connection's ticket
  EXPECT_TRUE(handshake->otherPlayers.empty());
  EXPECT_TRUE(server_->WaitForOutput("Connection ticket issued: player [" + subject + "]"));

  // The saves of the connected player round-trip, byte for byte. The save
  // routes ask for the server password as the connect step does.
  const auto bearer = Bearer(subject);
  platform::http::Headers password;
  password.Set("X-Server-Password", B64(kPassword));
  // The length is given because the fifth byte is zero: without it the string would end after 4
  // bytes. It counts 6 bytes of prefix and 5 of text, and the zero byte tests that saves are
  // handled as binary.
  const std::string world("PK\x03\x04\x00\x01world", 11);
  EXPECT_EQ(Send("PUT", "/api/save/WorldSave", bearer, "no password").body,
            R"({"reason":"PasswordRequired"})");
  ASSERT_EQ(Send("PUT", "/api/save/WorldSave", bearer, world, password).status, 204);
  ASSERT_EQ(Send("PUT", "/api/save/PlayerSave", bearer, "own progress", password).status, 204);
  // Written as WorldSave and read as 0: both names lead to the same save.
  const auto gotWorld = Send("GET", "/api/save/0", bearer, {}, password);
  EXPECT_EQ(gotWorld.status, 200);
  EXPECT_EQ(gotWorld.body, world);
  EXPECT_EQ(gotWorld.headers.Get("Content-Type"), "application/zip");
  EXPECT_EQ(Send("GET", "/api/save/PlayerSave", bearer, {}, password).body, "own progress");
  // The file is named after the subject with its dashes taken out.
  EXPECT_TRUE(std::filesystem::exists(folder_.Root() / "saves" / "players" /
                                      "player_6a0f9e4c2b1d4c3e8f705d2e1c0b9a01.sav"));
  // Another player reads the same world but not this player's own save.
  const auto other = Bearer("6a0f9e4c-2b1d-4c3e-8f70-5d2e1c0b9a02");
  EXPECT_EQ(Send("GET", "/api/save/WorldSave", other, {}, password).body, world);
  EXPECT_EQ(Send("GET", "/api/save/PlayerSave", other, {}, password).status, 404);

  // A new connect step replaces the handshake's ticket: a connection with it is refused.
  ASSERT_TRUE(TicketOf(Connect(subject, B64(kPassword))));
  // The first connection leaves before the old ticket is tried, so the refusal cannot come from
  // the player still being connected.
  game.Disconnect();
  RelayTestClient stale;
  ASSERT_TRUE(stale.Connect(port_, relay::testing::OptionsFor(handshake->ticket)));
  EXPECT_TRUE(stale.WaitForDisconnect(20s)) << server_->Output();
  // The disconnect has already been waited for, so this adds no wait and checks that no handshake
  // came before it.
  EXPECT_FALSE(stale.WaitForHandshake(0ms));
}

// The temporary files of saves in `folder` (names beginning with a dot).
std::vector<std::string> DotFiles(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code, a folder that cannot be opened reads as empty instead of throwing, so this
  // can be polled before the folder exists. Subfolders are not entered: files in saves/players do
  // not show up.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name.front() == '.') names.push_back(name);
  }
  // Directory order is unspecified; sorting lets the result be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Regression: a server killed during an upload left its
// saves/.world.sav.<random>.tmp for good (six kills left 67 MB beside a whole
// save). The next start removes what uploads left behind, in one line, and
// nothing else: not the save, not files that only look alike.
TEST_F(ClientRoad, AnUploadCutShortByAKillLeavesNothingBehindAfterTheRestart) {
  ASSERT_TRUE(Start()) << server_->Output();
  const std::string subject = "5e4d3c2b-1a09-4f8e-8d7c-6b5a4f3e2d1c";
  const auto bearer = Bearer(subject);
  // A complete save first: it is what must still be readable after the kill and the restart.
  ASSERT_EQ(Send("PUT", "/api/save/WorldSave", bearer, "the whole world").status, 204);

  // An upload of 4 MB that stops after its first 256 KB.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket upload(io);
  upload.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  const std::string head =
      "PUT /api/save/WorldSave HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: " +
      bearer +
      "\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: 4194304\r\n\r\n";
  boost::asio::write(upload, boost::asio::buffer(head));
  // The head promises 4,194,304 bytes and 262,144 are sent, so the server is left waiting for
  // 3,932,160 more with its temporary file open to be found.
  boost::asio::write(upload, boost::asio::buffer(std::string(256 * 1024, 'w')));
  const auto saves = folder_.Root() / "saves";
  // The kill has to wait until the temporary file is on disk; an earlier one could leave nothing
  // to clean up and the test would prove nothing.
  ASSERT_TRUE(test_support::WaitFor([&] { return !DotFiles(saves).empty(); }, 30s))
      << server_->Output();
  ASSERT_EQ(DotFiles(saves).size(), 1u) << server_->Output();
  server_->Signal(SIGKILL);
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137. Any other code would
  // mean the server ended by itself.
  ASSERT_EQ(server_->WaitForExit(kStopWait), 128 + SIGKILL);
  server_.reset();
  // Closed after the kill: closing sooner would let the running server notice the broken upload
  // and tidy up itself.
  upload.close();

  // Left by an upload of a player's save, and names that are not an upload's.
  const std::string player =
      "players/.player_5e4d3c2b1a094f8e8d7c6b5a4f3e2d1c.sav.0123456789abcdef.tmp";
  folder_.WriteFile("saves/" + player, "half a player");
  // Near misses of an upload's name: no random part, upper-case hex digits, an unknown save name,
  // no leading dot, the world's name in the players folder, and a plain .tmp file.
  const std::vector<std::string> kept{"saves/.world.sav.tmp",
                                      "saves/.world.sav.0123456789ABCDEF.tmp",
                                      "saves/.other.sav.0123456789abcdef.tmp",
                                      "saves/world.sav.0123456789abcdef.tmp",
                                      "saves/players/.world.sav.0123456789abcdef.tmp",
                                      "saves/notes.tmp"};
  for (const auto& name : kept) folder_.WriteFile(name, "keep");

  ASSERT_TRUE(Start()) << server_->Output();
  // These are the three kept names that start with a dot and lie directly in saves. The killed
  // upload's own file would be a fourth.
  EXPECT_EQ(DotFiles(saves),
            (std::vector<std::string>{".other.sav.0123456789abcdef.tmp",
                                      ".world.sav.0123456789ABCDEF.tmp", ".world.sav.tmp"}));
  EXPECT_FALSE(std::filesystem::exists(saves / player));
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder_.Root() / name)) << name;
  EXPECT_EQ(Send("GET", "/api/save/WorldSave", bearer).body, "the whole world");
  const auto output = server_->Output();
  // Two: the file of the killed upload and the player's file written by hand above.
  const auto line = output.find("Removed 2 temporary files");
  EXPECT_NE(line, std::string::npos) << output;
  // Searches from the end of that line for a second report. If the line was not found, both
  // searches come back empty and the failure is reported by the check above alone.
  EXPECT_EQ(output.find("temporary files", output.find('\n', line)), std::string::npos) << output;
}

TEST_F(ClientRoad, AFullListedServerRefusesAtTheConnectStep) {
  ASSERT_TRUE(Start({{"ServerList", {{"Enabled", true}, {"MaxPlayers", 1}, {"Name", "e2e"}}}}))
      << server_->Output();
  const auto ticket = TicketOf(Connect("7b1e0d5f-3c2e-4d4f-9081-6e3f2d1c0b01", std::nullopt));
  ASSERT_TRUE(ticket) << server_->Output();
  RelayTestClient game;
  ASSERT_TRUE(game.Connect(port_, relay::testing::OptionsFor(*ticket)));
  // The handshake must be complete before the second player asks, because holding a ticket does
  // not yet make the first one a connected peer.
  ASSERT_TRUE(game.WaitForHandshake(20s)) << server_->Output();

  // The one slot is taken: the connect step counts the relay's connected peers.
  const auto full = Connect("7b1e0d5f-3c2e-4d4f-9081-6e3f2d1c0b02", std::nullopt);
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.body, R"({"reason":"ServerFull"})");
  game.Disconnect();
}

TEST_F(ClientRoad, ModsAreListedAndDownloadedWithTheApiKey) {
  // Mods are put in place before Start, so the server finds them as it comes up. The folder is
  // alpha while the download below asks for the UniqueId, Alpha.Mod.
  folder_.WriteFile("mods/alpha/manifest.json",
                    R"({"UniqueId":"Alpha.Mod","Name":"Alpha","Version":"1.2","Author":"a"})");
  folder_.WriteFile("mods/alpha/data/level.bin", std::string(100'000, 'L'));
  ASSERT_TRUE(Start()) << server_->Output();
  const std::string key = std::string("ApiKey ") + kApiKey;
  const auto list = Send("GET", "/api/mods/", key);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto info = boost::json::parse(list.body).as_object();
  const auto& mods = info.at("mods").as_array();
  ASSERT_EQ(mods.size(), 1u);
  const std::string hash(mods[0].as_object().at("md5Hash").as_string());

  const auto download = Send("GET", "/api/mods/Alpha.Mod", key);
  ASSERT_EQ(download.status, 200);
  const auto saved = folder_.Root() / "downloaded.zip";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before unzip and md5sum read it.
  std::ofstream(saved, std::ios::binary) << download.body;
  EXPECT_NE(Shell("unzip -t '" + saved.string() + "'").find("No errors detected"),
            std::string::npos);
  // md5sum prints 32 lower-case hex digits before the file name, so the listed hash must have that
  // form and cover the archive as downloaded.
  EXPECT_EQ(Shell("md5sum '" + saved.string() + "'").substr(0, 32), hash);
  // Paths inside the archive start at the mod's folder, without alpha/, and there are no entries
  // for folders.
  EXPECT_EQ(Shell("unzip -Z1 '" + saved.string() + "' | sort"), "data/level.bin\nmanifest.json\n");
  // The key opens nothing but the mods routes.
  EXPECT_EQ(Send("GET", "/api/save/WorldSave", key).status, 401);
  EXPECT_EQ(Send("POST", "/api/game/connect", key).status, 401);
}

// Stands outside the fixture, whose TearDown expects exit code 0: here the server must end by
// itself with another code, and the output must name the duplicate as the cause.
TEST(ClientRoadStart, ADuplicateModUniqueIdEndsTheServer) {
  e2e::ServerFolder folder;
  const std::string manifest = R"({"UniqueId":"Same","Name":"A","Version":"1","Author":"a"})";
  folder.WriteFile("mods/one/manifest.json", manifest);
  folder.WriteFile("mods/two/manifest.json", manifest);
  folder.WriteConfig(e2e::ServerFolder::DefaultConfig(e2e::FreePort()));
  e2e::ServerProcess server(folder);
  const auto code = server.WaitForExit(e2e::kStartWait);
  ASSERT_TRUE(code) << server.Output();
  EXPECT_NE(*code, 0) << server.Output();
  EXPECT_NE(server.Output().find("Duplicate key found in BiMap"), std::string::npos)
      << server.Output();
}

}  // namespace
}  // namespace gameclient_e2e
