// The game client's routes over real HTTP: the web host started alone with the
// real route table and handlers, game tickets from a loopback authority.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "GameApiTestSupport.h"
#include "platform/crypto/Base64.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpServer.h"
#include "platform/logging/CaptureSink.h"
#include "platform/logging/ConsoleSink.h"
#include "relay/server/ConnectionTicketStore.h"
#include "relay/server/PeerManager.h"
#include "support/OidcServer.h"
#include "support/Ports.h"
#include "support/TestFiles.h"
#include "web/WebComposition.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/SettingKeys.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/host/WebHostedService.h"
#include "web/service/SaveEndpoints.h"

namespace web::service {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using relay_test_support::OidcServer;

// Reaches the host through the SERVER_API_KEY environment variable set in SetUpTestSuite, not
// through WebOptions.
constexpr const char* kApiKey = "automation-key-for-mods";

using test_support::ReadFile;
using test_support::Shell;
using test_support::WriteFile;

std::string B64(std::string_view text) {
  return platform::crypto::Base64Encode(platform::crypto::AsBytes(text));
}

// Sends `head` and `body` on a raw connection, optionally leaving before the
// body is complete, and returns what the server answered (possibly nothing).
std::string RawExchange(std::uint16_t port, const std::string& head, const std::string& body,
                        bool hangUpAfterSending) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string bytes = head + body;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
      // return instead of a SIGPIPE that would end the test process. The upload tests need this,
      // as the server may refuse and close while the body is still being sent. A short write is
      // normal, so the next turn resumes at the offset reached.
      const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // A failed send ends only the sending: the server's answer may already be waiting, so the
      // read below still takes place.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (!hangUpAfterSending) {
      // Until the server closes or stays quiet for the deadline.
      char buffer[4096];
      pollfd p{fd, POLLIN, 0};
      // The 10 seconds apply to each wait, not to the whole exchange, so a server that stays
      // silent longer than that yields an empty answer.
      while (::poll(&p, 1, 10'000) > 0) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        // Stops once the response head is complete, so a connection the server keeps open does not
        // cost another full wait. The body may be missing or cut short, which is enough for
        // callers that look only at the status line.
        if (answer.find("\r\n\r\n") != std::string::npos) break;
      }
    }
  }
  ::close(fd);
  return answer;
}

// The id and name are pasted in without JSON escaping, so they must not contain quotes or
// backslashes. The single dependency is what the mod list test counts.
std::string Manifest(const std::string& id, const std::string& name) {
  return R"({"UniqueId":")" + id + R"(","Name":")" + name +
         R"(","Version":"2.1","Author":"someone","Dependencies":[{"UniqueId":"Core","MinimumVersion":"1.0"}]})";
}

// The relay's admission count read straight from its peer table: no relay thread runs here,
// so nothing else touches the table.
class PeerTableAccess final : public host::IRelayAccess {
 public:
  explicit PeerTableAccess(std::shared_ptr<const relay::PeerManager> peers)
      : peers_(std::move(peers)) {}
  std::vector<platform::io::Guid> ConnectedUsers() override { return peers_->ConnectedUserGuids(); }
  std::int32_t ConnectedPlayerCount() override { return peers_->ConnectedPeerCount(); }
  // A peer here is only an entry in the table, with no connection behind it to close.
  void Kick(const platform::io::Guid&, std::uint8_t) override {}

 private:
  std::shared_ptr<const relay::PeerManager> peers_;
};

// A test fills in server_ and listing_ first and then calls Start, because MakeService reads them
// only while building the service. The peer manager and ticket store are shared with the running
// service, so a test can change or inspect them without a restart.
class GameRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SERVER_API_KEY", kApiKey, 1);
    // The authority is shared and only borrowed: the suite's teardown clears this pointer and does
    // not stop the server.
    oidc_ = &OidcServer::Shared();
  }
  static void TearDownTestSuite() {
    oidc_ = nullptr;
    ::unsetenv("SERVER_API_KEY");
  }
  // Runs before the fixture's members are destroyed, so the service is stopped while its folder
  // still exists. service_ is null in a test that never called Start.
  void TearDown() override {
    if (service_) service_->StopAsync({});
  }

  // Builds the service without starting it, so that a test can also watch StartAsync fail.
  std::unique_ptr<host::WebHostedService> MakeService() {
    host::WebOptions options;
    options.ListenAddress = "127.0.0.1";
    options.ConnectionString = host::DefaultConnectionString(base_.Path());
    options.Sso.Authority = oidc_->Issuer();
    options.Sso.CaBundlePath = oidc_->CaPath();
    host::RelayServices relay;
    relay.relayAccess = std::make_shared<PeerTableAccess>(peers_);
    relay.ticketStore = tickets_;
    relay.serverOptions = server_;
    // Must follow the assignment of server_, which would otherwise overwrite the port.
    relay.serverOptions.Port = test_support::FreeServerPort();
    relay.serverListOptions = listing_;
    return std::make_unique<host::WebHostedService>(options, relay, base_.Path(),
                                                    web::MakeWebStartSteps());
  }

  // A second call restarts the service with the current server_ and listing_ values. The base
  // folder stays, so bans, settings and saves carry over, and registered peers remain too.
  void Start() {
    if (service_) service_->StopAsync({});
    service_ = MakeService();
    service_->StartAsync({});
    // Opened on the same database file the service uses, so rows written by a test are seen by the
    // next request. The fixture runs no migration itself, which is why this comes after the start.
    uow_ = std::make_unique<web::db::UnitOfWork>(
        web::db::ParseConnectionString(host::DefaultConnectionString(base_.Path())));
  }

  std::string Url(const std::string& path) const {
    // The port is asked of the service for each URL, because the options name only an address and
    // a restart may change it.
    return "http://127.0.0.1:" + std::to_string(service_->Port()) + path;
  }
  http::ClientResponse Send(const std::string& method, const std::string& path,
                            const std::optional<std::string>& authorization, std::string body = {},
                            http::Headers headers = {}) {
    http::ClientRequest r;
    r.method = method;
    r.url = Url(path);
    r.headers = std::move(headers);
    if (authorization) r.headers.Set("Authorization", *authorization);
    r.body = std::move(body);
    return client_.Send(r);
  }
  std::string Bearer(const platform::io::Guid& player, const std::string& name = "Ann") {
    return "Bearer " + oidc_->IssueGameTicket(player.ToString(), name);
  }
  // The password goes into the header exactly as given, so a caller wraps a well-formed one in B64
  // and can pass a malformed one raw. With nullopt there is no header at all, while an empty
  // string sends an empty header.
  http::ClientResponse Connect(const std::string& authorization,
                               const std::optional<std::string>& password = std::nullopt) {
    http::Headers headers;
    if (password) headers.Set("X-Server-Password", *password);
    return Send("POST", "/api/game/connect", authorization, {}, std::move(headers));
  }

  static inline OidcServer* oidc_ = nullptr;
  testing::BaseFolder base_;
  std::shared_ptr<relay::PeerManager> peers_ =
      std::make_shared<relay::PeerManager>(platform::logging::Logger("RelayServer"));
  std::shared_ptr<relay::ConnectionTicketStore> tickets_ =
      std::make_shared<relay::ConnectionTicketStore>();
  relay::ServerOptions server_;
  relay::ServerListOptions listing_;
  std::unique_ptr<host::WebHostedService> service_;
  std::unique_ptr<web::db::UnitOfWork> uow_;
  http::HttpClient client_;
  platform::io::Guid player_ = platform::io::Guid::NewGuid();
};

TEST_F(GameRoutesTest, CapacityComesFirstAndOnlyWhileListed) {
  listing_.Enabled = true;
  listing_.MaxPlayers = 1;
  // The right password is not sent in this half of the test, so an answer naming the password
  // would show that check running ahead of the ban or the capacity.
  server_.Password = "pw";
  Start();
  web::db::BannedPlayerRepository(*uow_).BanAsync(player_.ToString(), std::nullopt, std::nullopt,
                                                  std::nullopt);
  platform::logging::ScopedCapture capture;
  // One slot, nobody connected: the ban is the refusal.
  EXPECT_EQ(Connect(Bearer(player_)).body, R"({"reason":"Banned"})");
  // Takes the connected count from 0 to the limit of 1. The service sees it at once through the
  // shared peer manager.
  peers_->RegisterPeer(1, multiplayer::PlayerId(1));
  const auto full = Connect(Bearer(player_), "garbage");
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.body, R"({"reason":"ServerFull"})");
  EXPECT_EQ(full.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Two connects by a banned player but one log line: the refusal for a full server ended the
  // second before the ban was looked up.
  EXPECT_EQ(
      capture->WithTemplate("Connection rejected: player [{Guid}] ({PlayerName}) is banned").size(),
      1u);

  // A ticket whose subject is not a GUID gets nothing, not even a check.
  const auto noGuid = Connect("Bearer " + oidc_->IssueToken({{"sub", "player-seven"},
                                                             {"aud", "gameserver-api"},
                                                             {"scope", "gameserver:connect"}}));
  // The server is still full, so a 401 in place of ServerFull shows that the subject is parsed
  // ahead of the capacity check.
  EXPECT_EQ(noGuid.status, 401);
  EXPECT_EQ(noGuid.body, "");

  // Not listed: no capacity limit at the connect step.
  listing_.Enabled = false;
  // The connects below send no password and would otherwise be refused with PasswordRequired.
  server_.Password.reset();
  // The peer registered above is still in the table and MaxPlayers is still 1, so the 200 answers
  // below can only mean that the limit is off.
  Start();
  // The ban on player_ survives the restart in the database, so a different player has to connect.
  const auto other = platform::io::Guid::NewGuid();
  // A body, JSON or not, is never read.
  http::Headers json;
  json.Set("Content-Type", "application/json");
  const auto admitted = Send("POST", "/api/game/connect", Bearer(other), "{\"ticket\":1}", json);
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  EXPECT_EQ(Send("POST", "/api/game/connect", Bearer(other), "not json").status, 200);
}

TEST_F(GameRoutesTest, EveryRefusalReasonInOrderThenTheTicket) {
  server_.Password = "sesame";
  Start();
  const auto id = player_.ToString();
  web::db::BannedPlayerRepository bans(*uow_);
  web::db::SettingsRepository settings(*uow_);
  web::db::UserRepository users(*uow_);
  web::db::WhitelistedPlayerRepository whitelist(*uow_);
  web::db::GamePlayerRepository players(*uow_);
  settings.SetAsync(web::db::SettingKeys::WhitelistEnforced().Name, "true");
  bans.BanAsync(id, std::nullopt, std::string("griefing"), std::nullopt);
  const auto bearer = Bearer(player_);
  platform::logging::ScopedCapture capture;

  // The callback runs after the refusal has been checked and removes its cause, so that the next
  // check can be reached. Only the ban needs one, since the later steps differ just in the
  // password they send.
  struct Step {
    std::optional<std::string> password;
    std::string reason;
    std::function<void()> after;
  };
  // The first row sends the right password and still gets Banned, although the player is also
  // missing from the whitelist, so the ban outranks both. A header that is missing or empty counts
  // as no password, while text that does not decode counts as a wrong one. "Sesame" against
  // "sesame" shows that case matters.
  const std::vector<Step> steps = {
      {B64("sesame"), "Banned", [&] { bans.UnbanAsync(id); }},
      {std::nullopt, "PasswordRequired", {}},
      {"", "PasswordRequired", {}},
      {"%%not base64%%", "WrongPassword", {}},
      {B64("Sesame"), "WrongPassword", {}},
      {B64("sesame"), "NotWhitelisted", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reason);
    const auto r = Connect(bearer, step.password);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"reason":")" + step.reason + R"("})");
    // Calling an empty std::function throws, so steps without a callback are skipped.
    if (step.after) step.after();
  }
  EXPECT_TRUE(tickets_->GetActiveUsers().empty());
  // The refused player was recorded as seen, without a join.
  auto row = players.GetByUserGuidAsync(id);
  ASSERT_TRUE(row);
  // Six refusals leave the count at 0, so only an admission may raise it.
  EXPECT_EQ(row->JoinCount, 0);
  EXPECT_EQ(row->Nickname, "Ann");

  // An administrator passes the whitelist with a warning.
  const auto admin = users.InsertAsync(id, "ann", std::nullopt, true);
  // The player has no whitelist entry yet, so this admission rests on the superuser row just
  // inserted.
  const auto bypassed = Connect(bearer, B64("sesame"));
  EXPECT_EQ(bypassed.status, 200) << bypassed.body;
  EXPECT_EQ(capture
                ->WithTemplate("Whitelist bypass: player [{Guid}] is not on the whitelist but was "
                               "allowed in as an admin/superuser")
                .size(),
            1u);
  // The right is withdrawn before the whitelist entry is added, so that the next admission can
  // come only from the whitelist.
  users.UpdateSuperuserAsync(admin, false);
  whitelist.AddAsync(id, std::nullopt, std::nullopt);
  const auto allowed = Connect(bearer, B64("sesame"));
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  const auto body = boost::json::parse(allowed.body).as_object();
  // The reply holds the ticket and nothing else; a further member would fail here.
  ASSERT_EQ(body.size(), 1u);
  const auto ticket = platform::io::Guid::TryParse(std::string(body.at("ticket").as_string()));
  ASSERT_TRUE(ticket);
  // Only the newest ticket is known to the relay's store.
  platform::io::Guid owner;
  EXPECT_TRUE(tickets_->TryResolve(multiplayer::ConnectionTicket(*ticket), owner));
  EXPECT_EQ(owner, player_);
  // Two tickets were issued to the same player, who is still listed once.
  EXPECT_EQ(tickets_->GetActiveUsers().size(), 1u);
  // The row read earlier is a copy of the old state, so it has to be fetched again.
  row = players.GetByUserGuidAsync(id);
  // One join came from the superuser bypass and one from the whitelist.
  EXPECT_EQ(row->JoinCount, 2);
  EXPECT_EQ(
      capture->WithTemplate("Connection ticket issued: player [{Guid}] ({PlayerName})").size(), 2u);
}

TEST_F(GameRoutesTest, TheEleventhConnectInAMinuteIsRefusedBeforeAnyCheck) {
  Start();
  web::db::SettingsRepository(*uow_).SetAsync(web::db::SettingKeys::WhitelistEnforced().Name,
                                              "true");
  const auto bearer = Bearer(player_);
  platform::logging::ScopedCapture capture;
  for (int i = 0; i < 10; ++i) {
    // No server password is configured, so the header has no effect and the whitelist is what
    // refuses. Refused attempts use up the limit too: all ten permits go to 403 answers.
    const auto r = Connect(bearer, "ignored");
    ASSERT_EQ(r.status, 403) << i;
  }
  // Neither the ticket, the body nor the checks are looked at any more.
  for (const auto& auth : {std::optional<std::string>(bearer), std::optional<std::string>()}) {
    // The second turn sends no Authorization header. A 429 instead of a 401 shows that the limiter
    // runs ahead of authentication, and that a request without a ticket draws on the same limit.
    const auto refused = Send("POST", "/api/game/connect", auth, "{}");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"Code":"RateLimit.Exceeded"})");
  }
  // The count stays at 10 and not 11, so the limited request that did carry a ticket never reached
  // the whitelist check.
  EXPECT_EQ(capture
                ->WithTemplate("Connection rejected: player [{Guid}] ({PlayerName}) is not "
                               "whitelisted. You can whitelist them in the admin panel.")
                .size(),
            10u);
  // Other routes are not limited.
  EXPECT_EQ(Send("GET", "/api/mods/", bearer).status, 200);
}

TEST_F(GameRoutesTest, TheApiKeyOpensTheModsRoutesAndNothingElse) {
  // Written before Start because the manifests are read while the service starts, as the duplicate
  // id test shows.
  WriteFile(base_.Path() / "mods" / "alpha" / "manifest.json", Manifest("Alpha", "Alpha"));
  Start();
  const std::string key = std::string("ApiKey ") + kApiKey;
  EXPECT_EQ(Send("GET", "/api/mods/", key).status, 200);
  EXPECT_EQ(Send("GET", "/api/mods/Alpha", key).status, 200);
  EXPECT_EQ(Send("GET", "/api/mods/", "ApiKey wrong").status, 401);
  EXPECT_EQ(Send("GET", "/api/mods/", std::nullopt).status, 401);
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/game/connect"},
                                                        {"GET", "/api/save/WorldSave"},
                                                        {"PUT", "/api/save/WorldSave"},
                                                        {"GET", "/api/admin/status"}}) {
    SCOPED_TRACE(method + " " + path);
    // The one-byte body gives a wrongly accepted upload something to store, which the file check
    // after the loop would find.
    const std::string body = method == "GET" ? "" : "x";
    EXPECT_EQ(Send(method, path, key, body).status, 401);
    // The key must fare no better than no credentials at all, so both are tried on the same route.
    EXPECT_EQ(Send(method, path, std::nullopt, body).status, 401);
  }
  EXPECT_FALSE(fs::exists(base_.Path() / "saves" / "world.sav"));
  EXPECT_EQ(Send("GET", "/api/mods/", Bearer(player_)).status, 200);
}

TEST_F(GameRoutesTest, SavesRoundTripByNameOrNumber) {
  Start();
  const auto bearer = Bearer(player_);
  EXPECT_EQ(Send("GET", "/api/save/2", bearer).status, 404);  // no "saves" folder yet
  http::Headers text;
  // The type declared on upload is not kept: the download below must come back as application/zip.
  text.Set("Content-Type", "text/plain");
  // The explicit length is needed because of the embedded zero byte, where construction from a
  // plain C string would stop after 11 characters. Fourteen covers the 13 bytes written out plus
  // the literal's own terminating zero, so the round trip is tested with a trailing zero as well.
  const std::string world("PK\x03\x04 world \x00\xff", 14);
  ASSERT_EQ(Send("PUT", "/api/save/WorldSave", bearer, world, text).status, 204);
  // WorldSave and 0 bind to the same member, so one upload is read back through both.
  for (const char* path : {"/api/save/WorldSave", "/api/save/0"}) {
    const auto got = Send("GET", path, bearer);
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.body, world);
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/zip");
    EXPECT_EQ(got.headers.Get("Content-Disposition"), "attachment; filename=\"world.sav\"");
  }
  // Stored by number and read back by name below. Player saves are kept per ticket subject, so
  // "mine" has to survive the other player's upload through the same route.
  ASSERT_EQ(Send("PUT", "/api/save/1", bearer, "mine").status, 204);
  const auto other = Bearer(platform::io::Guid::NewGuid());
  ASSERT_EQ(Send("PUT", "/api/save/PlayerSave", other, "theirs").status, 204);
  const auto mine = Send("GET", "/api/save/PlayerSave", bearer);
  EXPECT_EQ(mine.body, "mine");
  EXPECT_EQ(mine.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(mine.headers.Get("Content-Disposition"),
            "attachment; filename=\"" + SaveEndpoints::GetPlayerSaveFileName(player_) + "\"");
  EXPECT_EQ(Send("GET", "/api/save/1", other).body, "theirs");

  // A name in another case does not bind; a number that names no member reaches the handler.
  const auto unbound = Send("PUT", "/api/save/worldsave", bearer, "new");
  // Both refusals are 400 and only the body tells them apart: a value that does not bind gets an
  // empty answer, while the handler answers with a code.
  EXPECT_EQ(unbound.status, 400);
  EXPECT_EQ(unbound.body, "");
  const auto invalid = Send("PUT", "/api/save/7", bearer, "new");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, R"({"code":"Save.InvalidFileType"})");
  // The same request gave 404 at the top of the test. Now that the uploads have created the
  // folder, the file type is what gets refused.
  EXPECT_EQ(Send("GET", "/api/save/2", bearer).body, R"({"code":"Save.InvalidFileType"})");
  EXPECT_EQ(ReadFile(base_.Path() / "saves" / "world.sav"), world);
}

TEST_F(GameRoutesTest, RefusedAbortedAndOversizedUploadsKeepTheOldSave) {
  Start();
  const auto bearer = Bearer(player_);
  ASSERT_EQ(Send("PUT", "/api/save/WorldSave", bearer, "old").status, 204);
  const auto port = service_->Port();
  // Ends right before the length, so that each request can announce its own: 1000 with 500 bytes
  // sent, and 30000001 with 65536 sent.
  const std::string head =
      "PUT /api/save/WorldSave HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer +
      "\r\nContent-Length: ";

  // The client leaves half-way through its body.
  RawExchange(port, head + "1000\r\n\r\n", std::string(500, 'n'), true);
  // Over the body limit: refused while the body is read.
  const auto oversized =
      RawExchange(port, head + "30000001\r\n\r\n", std::string(65536, 'z'), false);
  // Only 65536 of the announced bytes were sent, so a 413 here cannot have waited for the whole
  // body.
  EXPECT_TRUE(oversized.starts_with("HTTP/1.1 413")) << oversized;
  // A banned player cannot replace the save.
  web::db::BannedPlayerRepository(*uow_).BanAsync(player_.ToString(), std::nullopt, std::nullopt,
                                                  std::nullopt);
  const auto banned = Send("PUT", "/api/save/WorldSave", bearer, "banned");
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.body, R"({"reason":"Banned"})");

  // player_ is banned by now and would be refused a read as well. The world save is common to all
  // players, so another ticket can fetch it.
  const auto other = Bearer(platform::io::Guid::NewGuid());
  EXPECT_EQ(Send("GET", "/api/save/WorldSave", other).body, "old");
  // A partial or temporary file left by the aborted upload would show up as an extra name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base_.Path() / "saves"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"world.sav"});
}

// Regression: the save routes checked only the ticket, so a player the
// connect step refused with PasswordRequired (or kept out by the whitelist or
// a ban), and a ticket whose subject is not a GUID, still read and replaced
// world.sav. Both verbs now apply the connect step's checks first.
TEST_F(GameRoutesTest, SavesApplyTheConnectStepsAccessChecksToBothVerbs) {
  server_.Password = "sesame";
  listing_.Enabled = true;
  listing_.MaxPlayers = 1;
  Start();
  peers_->RegisterPeer(1, multiplayer::PlayerId(1));  // full: saves are still served
  // Put on disk directly, so the refused uploads have something to overwrite without an admitted
  // upload first.
  WriteFile(base_.Path() / "saves" / "world.sav", "old world");
  const auto bearer = Bearer(player_);
  http::Headers password;
  password.Set("X-Server-Password", B64("sesame"));
  http::Headers wrong;
  wrong.Set("X-Server-Password", B64("guess"));
  const auto id = player_.ToString();
  web::db::SettingsRepository settings(*uow_);
  web::db::WhitelistedPlayerRepository whitelist(*uow_);
  web::db::BannedPlayerRepository bans(*uow_);

  // The status is the one expected from GET. The body is compared for a refused GET and for the
  // PUT.
  struct Attempt {
    const char* what;
    std::string authorization;
    http::Headers headers;
    int status;
    std::string body;
  };
  // Tries GET and then PUT for each attempt and rereads the file after the PUT, which catches a
  // refusal that comes only after writing. The file must still hold "old world", so an admitted
  // upload cannot pass through here and is written out at the end of the test.
  const auto check = [&](const std::vector<Attempt>& attempts) {
    for (const auto& a : attempts) {
      SCOPED_TRACE(a.what);
      const auto get = Send("GET", "/api/save/WorldSave", a.authorization, {}, a.headers);
      EXPECT_EQ(get.status, a.status);
      if (a.status != 200) {
        EXPECT_EQ(get.body, a.body);
      }
      const auto put =
          Send("PUT", "/api/save/WorldSave", a.authorization, "overwritten", a.headers);
      // A successful upload answers 204 where a successful read answers 200; a refusal such as 403
      // is the same for both.
      EXPECT_EQ(put.status, a.status == 200 ? 204 : a.status);
      EXPECT_EQ(put.body, a.body);
      EXPECT_EQ(ReadFile(base_.Path() / "saves" / "world.sav"), "old world");
    }
  };
  const auto notGuid = "Bearer " + oidc_->IssueToken({{"sub", "player-seven"},
                                                      {"aud", "gameserver-api"},
                                                      {"scope", "gameserver:connect"}});
  // The third attempt brings the right password, so its 401 is due to the subject alone.
  check({
      {"no password", bearer, {}, 403, R"({"reason":"PasswordRequired"})"},
      {"wrong password", bearer, wrong, 403, R"({"reason":"WrongPassword"})"},
      {"subject is not a GUID", notGuid, password, 401, ""},
  });
  // The setting changes while the service is running, and the very next request must obey it.
  settings.SetAsync(web::db::SettingKeys::WhitelistEnforced().Name, "true");
  check({{"not whitelisted", bearer, password, 403, R"({"reason":"NotWhitelisted"})"}});
  whitelist.AddAsync(id, std::nullopt, std::nullopt);
  // The player is on the whitelist and sends the right password, which leaves the ban as the only
  // ground for refusal.
  bans.BanAsync(id, std::nullopt, std::string("griefing"), std::nullopt);
  check({{"banned", bearer, password, 403, R"({"reason":"Banned"})"}});
  bans.UnbanAsync(id);

  // Admitted by every check: both verbs work as before.
  const auto got = Send("GET", "/api/save/WorldSave", bearer, {}, password);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "old world");
  EXPECT_EQ(Send("PUT", "/api/save/WorldSave", bearer, "new world", password).status, 204);
  EXPECT_EQ(ReadFile(base_.Path() / "saves" / "world.sav"), "new world");
}

// Regression: a game ticket's "name" with a line break and terminal escapes
// reached the console as it stood, so the connect step's log line carried a
// forged second line. The console line is one line now, its escapes shown as text.
TEST_F(GameRoutesTest, ATicketNameCannotForgeConsoleLines) {
  Start();
  platform::logging::ScopedCapture capture;
  // Holds a line break followed by text shaped like a log entry, then terminal sequences that
  // clear the screen and set the window title.
  const std::string forged = "Ann\r\n[12:00:00 ERR] Server is shutting down\x1b[2J\x1b]0;x\x07";
  ASSERT_EQ(Connect(Bearer(player_, forged)).status, 200);
  const auto issued =
      capture->WithTemplate("Connection ticket issued: player [{Guid}] ({PlayerName})");
  ASSERT_EQ(issued.size(), 1u);
  // The captured event goes straight through the console formatter, so no real console output has
  // to be intercepted.
  const std::string line = platform::logging::ConsoleSink::Format(issued[0]);
  // The first newline is also the last character, so the entry is a single line closed by its own
  // line end.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  // The name is not dropped but spelled out: the carriage return becomes a backslash and an r, and
  // byte 0x1B becomes the four characters \x1B.
  EXPECT_NE(line.find("Ann\\r\\n[12:00:00 ERR] Server is shutting down\\x1B[2J"), std::string::npos)
      << line;
}

// Sent: a save upload without a ticket announcing 29 MB, then 64 KB of it;
// and one with a ticket that stalls after a few bytes. Used to happen: every
// body was read whole before the ticket was checked (so the first waited for
// its 29 MB), and a stalled body was dropped unanswered after 120 s. Must
// happen: 401 after the head alone; 408 once the grace period is over and
// the body falls under the minimum rate; the old save stays.
TEST_F(GameRoutesTest, UploadsAreCheckedBeforeTheirBodyAndMustKeepMoving) {
  Start();
  const auto bearer = Bearer(player_);
  ASSERT_EQ(Send("PUT", "/api/save/WorldSave", bearer, "old").status, 204);
  const auto port = service_->Port();
  // The announced 29000000 is below the 30000001 that another test sees refused with 413, so the
  // missing ticket is the only reason to refuse. Of that, 65536 bytes are sent, and the answer
  // must not wait for the rest.
  const auto anonymous = RawExchange(
      port,
      "PUT /api/save/WorldSave HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 29000000\r\n\r\n",
      std::string(65536, 'a'), false);
  EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401")) << anonymous;
  // Nine of 100000 bytes are sent and the connection is then held open, so the server has to end
  // the wait itself. RawExchange gives up after 10 quiet seconds, so the 408 must arrive within
  // that time.
  const auto stalled = RawExchange(port,
                                   "PUT /api/save/WorldSave HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Authorization: " +
                                       bearer + "\r\nContent-Length: 100000\r\n\r\n",
                                   "only this", false);
  EXPECT_TRUE(stalled.starts_with("HTTP/1.1 408")) << stalled;
  EXPECT_EQ(Send("GET", "/api/save/WorldSave", bearer).body, "old");
}

TEST_F(GameRoutesTest, ModArchivesPassUnzipAndTheirListedMd5) {
  WriteFile(base_.Path() / "mods" / "alpha" / "manifest.json", Manifest("Alpha", "Alpha"));
  // Gives the archive a nested path and a file of some size besides the manifest.
  WriteFile(base_.Path() / "mods" / "alpha" / "assets" / "big.bin", std::string(200'000, 'a'));
  // Combines a two-byte UTF-8 letter, a space and double quotes, which a download header cannot
  // carry as they stand.
  const std::string oddFolder = "b\xC3\xA9ta \"mod\"";
  // The keys start in lower case here and in upper case in Manifest, and both spellings must be
  // read. There are no dependencies either, which the list has to report as an empty array.
  WriteFile(base_.Path() / "mods" / oddFolder / "manifest.json",
            R"({"uniqueId":"Beta","name":"Beta","version":"1","author":"x"})");
  Start();
  const auto bearer = Bearer(player_);
  const auto list = Send("GET", "/api/mods/", bearer);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Content-Type"), "application/json; charset=utf-8");
  const auto info = boost::json::parse(list.body).as_object();
  EXPECT_EQ(info.at("loaderVersion").as_string(), "0.7.513.1233");
  const auto& mods = info.at("mods").as_array();
  ASSERT_EQ(mods.size(), 2u);
  std::map<std::string, std::string> hashes;
  for (const auto& mod : mods) {
    const auto& m = mod.as_object();
    hashes[std::string(m.at("uniqueId").as_string())] = std::string(m.at("md5Hash").as_string());
    if (m.at("uniqueId").as_string() == "Beta") {
      EXPECT_TRUE(m.at("dependencies").as_array().empty());
      EXPECT_TRUE(m.at("link").is_null());
    } else {
      EXPECT_EQ(m.at("dependencies").as_array().size(), 1u);
    }
  }
  for (const auto& [id, hash] : hashes) {
    SCOPED_TRACE(id);
    const auto download = Send("GET", "/api/mods/" + id, bearer);
    ASSERT_EQ(download.status, 200);
    EXPECT_EQ(download.headers.Get("Content-Type"), "application/zip");
    // Saved beside the "mods" folder and not in it, so the download does not turn up among the
    // mods.
    const auto saved = base_.Path() / ("download-" + id + ".zip");
    WriteFile(saved, download.body);
    // The archive is checked with the system's unzip and md5sum, independently of the code that
    // built it, so both tools must be installed.
    EXPECT_NE(Shell("unzip -t '" + saved.string() + "'").find("No errors detected"),
              std::string::npos);
    // md5sum prints 32 hex digits before the file name. They must equal the listed hash, so the
    // download has to be byte for byte what was hashed for the list.
    EXPECT_EQ(Shell("md5sum '" + saved.string() + "'").substr(0, 32), hash);
  }
  EXPECT_EQ(Send("GET", "/api/mods/Alpha", bearer).headers.Get("Content-Disposition"),
            "attachment; filename=\"alpha.zip\"");
  // The plain name replaces one byte at a time: the accented letter is two bytes and gives two
  // underscores, a quote gives one, and the space stays. The second form carries the exact name,
  // with C3 A9, 20 and 22 percent-encoded.
  EXPECT_EQ(Send("GET", "/api/mods/Beta", bearer).headers.Get("Content-Disposition"),
            "attachment; filename=\"b__ta _mod_.zip\"; "
            "filename*=UTF-8''b%C3%A9ta%20%22mod%22.zip");
  // The folder is called "alpha" but the id is "Alpha", so the 404 shows that the lookup goes by
  // id, with case, and not by folder.
  const auto unknown = Send("GET", "/api/mods/alpha", bearer);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
}

TEST_F(GameRoutesTest, ADuplicateUniqueIdFailsTheStart) {
  // Folder and display name differ between the two mods, so only the id clashes.
  WriteFile(base_.Path() / "mods" / "one" / "manifest.json", Manifest("Same", "One"));
  WriteFile(base_.Path() / "mods" / "two" / "manifest.json", Manifest("Same", "Two"));
  // Kept in a local, so service_ stays null and TearDown does not try to stop a service whose
  // start failed.
  auto service = MakeService();
  EXPECT_THROW(service->StartAsync({}), std::invalid_argument);
  // The failed start must not leave a port behind.
  EXPECT_EQ(service->Port(), 0);
}

}  // namespace
}  // namespace web::service
