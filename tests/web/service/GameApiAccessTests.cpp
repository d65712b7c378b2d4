/*
 * Checks who may join the game server and what a connect request gets in answer.
 * PlayerAccessService judges a player by capacity, ban, password and whitelist in that order, and
 * HandleConnect turns its verdict into a ticket, a 403 with the reason or, without a usable player
 * id, a 401. The tests share one migrated database and one ticket store per fixture and change
 * options or rows between checks. The last tests place a change between the check and the issue of
 * the ticket, where a stale verdict must not lead to a ticket.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>

#include "GameApiTestSupport.h"
#include "platform/crypto/Base64.h"
#include "platform/logging/CaptureSink.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/SettingKeys.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/service/GameEndpoints.h"
#include "web/service/PlayerAccessService.h"

namespace web::service {
namespace {

using web::contract::PlayerAccessDenialReason;
using Reason = PlayerAccessDenialReason;

// The message template before its values are filled in, so {Guid} stays literal in the comparison.
constexpr std::string_view kBypass =
    "Whitelist bypass: player [{Guid}] is not on the whitelist but was allowed in as an "
    "admin/superuser";

// Encodes the bytes as they stand, with no change of character set, which lets a test send text
// that is not valid UTF-8.
std::string B64(std::string_view text) {
  return platform::crypto::Base64Encode(platform::crypto::AsBytes(text));
}

// The folder is declared before the unit of work and that before the repositories that borrow it,
// so destruction closes the database before its folder goes.
class GameApiAccessTest : public ::testing::Test {
 protected:
  testing::BaseFolder base;
  std::unique_ptr<web::db::UnitOfWork> uow = testing::MigratedDatabase(base.Path());
  web::db::BannedPlayerRepository bans{*uow};
  web::db::WhitelistedPlayerRepository whitelist{*uow};
  web::db::UserRepository users{*uow};
  web::db::SettingsRepository settings{*uow};
  web::db::GamePlayerRepository players{*uow};
  relay::ConnectionTicketStore tickets;
  relay::ServerOptions server;
  relay::ServerListOptions listing;
  int connected = 0;
  platform::io::Guid player = platform::io::Guid::NewGuid();

  // Built anew on request, so it starts from the current server and listing values; set those
  // first. The player count is read through the lambda at check time and may change later.
  PlayerAccessService Service() {
    return PlayerAccessService(
        bans, whitelist, users, settings, [this] { return connected; }, server, listing);
  }
  // Runs one check for the current player with a fresh service; the default stop token cannot be
  // cancelled.
  PlayerAccessResult Check(const std::optional<std::string>& password = std::nullopt) {
    return Service().CheckAsync(player, password, {});
  }
  void EnforceWhitelist() {
    settings.SetAsync(web::db::SettingKeys::WhitelistEnforced().Name, "true");
  }
  void Ban() {
    bans.BanAsync(player.ToString(), std::nullopt, std::string("griefing"), std::nullopt);
  }
};

// All obstacles are put up at once and then taken away one by one, so each answer shows which
// check comes first among those still failing.
TEST_F(GameApiAccessTest, RefusalsComeInOrder) {
  const auto deny = [](Reason r) { return PlayerAccessResult::Deny(r); };
  EXPECT_EQ(Check(), PlayerAccessResult::Allowed());

  listing.Enabled = true;
  // With a limit of 0 and nobody connected, 0 of 0 places already counts as full.
  listing.MaxPlayers = 0;
  EnforceWhitelist();
  Ban();
  server.Password = "sesame";
  EXPECT_EQ(Check("garbage!"), deny(Reason::ServerFull));  // full beats everything

  listing.MaxPlayers = 1;
  EXPECT_EQ(Check("garbage!"), deny(Reason::Banned));  // banned beats the password
  bans.UnbanAsync(player.ToString());

  EXPECT_EQ(Check(), deny(Reason::PasswordRequired));
  // An empty header counts as no password given, not as a wrong one.
  EXPECT_EQ(Check(""), deny(Reason::PasswordRequired));
  // Text that cannot be decoded is reported as a wrong password, with no error of its own.
  EXPECT_EQ(Check("not base64!"), deny(Reason::WrongPassword));  // and not whitelisted
  EXPECT_EQ(Check(B64("sesamE")), deny(Reason::WrongPassword));
  EXPECT_EQ(Check(B64("sesame")), deny(Reason::NotWhitelisted));

  whitelist.AddAsync(player.ToString(), std::nullopt, std::nullopt);
  EXPECT_EQ(Check(B64("sesame")), PlayerAccessResult::Allowed());
  EXPECT_EQ(deny(Reason::Banned).ToString(),
            "PlayerAccessResult { IsAllowed = False, DenialReason = Banned }");
  // An allowed result has no reason, which leaves two spaces before the closing brace.
  EXPECT_EQ(PlayerAccessResult::Allowed().ToString(),
            "PlayerAccessResult { IsAllowed = True, DenialReason =  }");
}

TEST_F(GameApiAccessTest, CapacityOnlyWhileListingIsEnabled) {
  listing.Enabled = false;
  listing.MaxPlayers = 0;
  connected = 50;
  EXPECT_TRUE(Check().IsAllowed);
  listing.Enabled = true;
  // The player asking is not yet in the count: 50 of 51 lets one more in, 51 of 51 does not.
  listing.MaxPlayers = 51;
  EXPECT_TRUE(Check().IsAllowed);
  connected = 51;
  EXPECT_EQ(Check(), PlayerAccessResult::Deny(Reason::ServerFull));
}

TEST_F(GameApiAccessTest, PasswordHeaderRules) {
  EXPECT_TRUE(Check("%%% garbage").IsAllowed);  // no server password: header ignored
  server.Password = "pässwörd";
  EXPECT_TRUE(Check(B64("pässwörd")).IsAllowed);
  // Wrapped Base64 is accepted; Latin-1 bytes of the same text are not.
  std::string wrapped = B64("pässwörd");
  // Puts a space, a line break and a tab after the first four characters; the decoder has to skip
  // them.
  wrapped.insert(4, " \r\n\t");
  EXPECT_TRUE(Check(wrapped).IsAllowed);
  // These bytes spell the same word in Latin-1, but the password is compared as UTF-8.
  EXPECT_FALSE(Check(B64("p\xE4ssw\xF6rd")).IsAllowed);
  // A stray continuation byte at the end must make the password fail and not be dropped.
  EXPECT_FALSE(Check(B64("pässwörd\x80")).IsAllowed);
  // An empty server password means that none is set, so a missing header passes.
  server.Password = "";
  EXPECT_TRUE(Check().IsAllowed);
}

TEST_F(GameApiAccessTest, AdministratorBypassesTheWhitelistWithAWarning) {
  EnforceWhitelist();
  platform::logging::ScopedCapture capture;
  // The same player is refused first without a warning, which ties both the entry and the log line
  // to the user row added next.
  EXPECT_FALSE(Check().IsAllowed);
  EXPECT_FALSE(capture->Contains(kBypass));
  const auto id = users.InsertAsync(player.ToString(), "admin", std::nullopt, true);
  EXPECT_TRUE(Check().IsAllowed);
  EXPECT_TRUE(capture->Contains(kBypass));
  // The row stays and only the flag goes, so it is the flag that opens the whitelist, and it is
  // read again at each check.
  users.UpdateSuperuserAsync(id, false);
  EXPECT_FALSE(Check().IsAllowed);
}

TEST_F(GameApiAccessTest, ConnectAdmitsRecordsAndIssuesATicket) {
  auto request = testing::TicketRequest(player);
  // No server password is set, so this header must not matter even though it is not valid for one.
  request.headers.Add("X-Server-Password", "ignored");
  auto service = Service();
  platform::logging::ScopedCapture capture;
  const auto first = GameEndpoints::HandleConnect(request, players, service, tickets);
  ASSERT_EQ(first.status, 200);
  const auto second = GameEndpoints::HandleConnect(request, players, service, tickets);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(first.body, second.body);
  EXPECT_TRUE(second.body.starts_with("{\"ticket\":\"")) << second.body;
  // The frame {"ticket":""} has 13 characters and the GUID 36, so the body has 49. The GUID starts
  // at offset 11, where the substr calls cut it out.
  EXPECT_EQ(second.body.size(), std::string("{\"ticket\":\"\"}").size() + 36);
  // Only the latest ticket resolves.
  const auto ticketText = second.body.substr(11, 36);
  platform::io::Guid owner;
  EXPECT_TRUE(tickets.TryResolve(
      multiplayer::ConnectionTicket(*platform::io::Guid::TryParse(ticketText)), owner));
  EXPECT_EQ(owner, player);
  // Issuing the second ticket replaced the first, so a player holds one usable ticket at a time.
  EXPECT_FALSE(tickets.TryResolve(
      multiplayer::ConnectionTicket(*platform::io::Guid::TryParse(first.body.substr(11, 36))),
      owner));
  const auto row = players.GetByUserGuidAsync(player.ToString());
  ASSERT_TRUE(row);
  // Each admitted connect counts as a join, so two requests give 2.
  EXPECT_EQ(row->JoinCount, 2);
  EXPECT_TRUE(capture->Contains("Connection ticket issued: player [{Guid}] ({PlayerName})"));
}

TEST_F(GameApiAccessTest, ConnectRefusalsAnswer403WithTheReason) {
  struct Case {
    std::function<void()> arrange;
    std::optional<std::string> header;
    std::string reason;
    std::string logTemplate;
  };
  // NotWhitelisted stands last for a reason: enforcement is a stored setting that the loop does
  // not reset, so it would carry over into cases after it. The ServerFull case relies on the
  // default player limit being reached with nobody connected.
  const std::vector<Case> cases = {
      {[&] { listing.Enabled = true; }, std::nullopt, "ServerFull", ""},
      {[&] { Ban(); }, std::nullopt, "Banned",
       "Connection rejected: player [{Guid}] ({PlayerName}) is banned"},
      {[&] { server.Password = "pw"; }, std::nullopt, "PasswordRequired",
       "Connection rejected: player [{Guid}] ({PlayerName}) did not provide the server password"},
      {[&] { server.Password = "pw"; }, B64("no"), "WrongPassword",
       "Connection rejected: player [{Guid}] ({PlayerName}) provided a wrong server password"},
      {[&] { EnforceWhitelist(); }, std::nullopt, "NotWhitelisted",
       "Connection rejected: player [{Guid}] ({PlayerName}) is not whitelisted. You can whitelist "
       "them in the admin panel."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A new player per case keeps the earlier ban and the recorded rows from affecting this one.
    player = platform::io::Guid::NewGuid();
    listing = {};
    server = {};
    c.arrange();
    auto request = testing::TicketRequest(player, std::nullopt);
    if (c.header) request.headers.Add("X-Server-Password", *c.header);
    // Created after arrange, so that it sees the options the case has set.
    auto service = Service();
    platform::logging::ScopedCapture capture;
    const auto response = GameEndpoints::HandleConnect(request, players, service, tickets);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "{\"reason\":\"" + c.reason + "\"}");
    EXPECT_EQ(response.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(tickets.GetActiveUsers().empty());
    if (c.logTemplate.empty()) {
      // A full server is refused without a log line, unlike the other reasons.
      EXPECT_TRUE(capture->Events().empty());
    } else {
      const auto events = capture->WithTemplate(c.logTemplate);
      ASSERT_EQ(events.size(), 1u);
      // The request carries no player name, so the message falls back to <unknown>.
      EXPECT_NE(capture->Messages().back().find("(<unknown>)"), std::string::npos);
    }
    const auto row = players.GetByUserGuidAsync(player.ToString());
    // Only a player refused by the whitelist is recorded, with no join and no nickname.
    EXPECT_EQ(row.has_value(), c.reason == "NotWhitelisted");
    if (row) {
      EXPECT_EQ(row->JoinCount, 0);
      EXPECT_FALSE(row->Nickname.has_value());
    }
  }
}

TEST_F(GameApiAccessTest, ConnectWithoutAGuidSubjectIs401) {
  auto service = Service();
  auto request = testing::TicketRequest(std::nullopt);
  EXPECT_EQ(GameEndpoints::HandleConnect(request, players, service, tickets).status, 401);
  // The second request has a subject, but one that does not parse as a GUID; it is treated like a
  // missing one.
  request.user.AddIdentity(platform::http::ClaimsIdentity("GameTicket", {{"sub", "not-a-guid"}}));
  EXPECT_EQ(GameEndpoints::HandleConnect(request, players, service, tickets).status, 401);
  // The refusal comes before anything is stored.
  EXPECT_EQ(players.GetCountAsync(), 0);
}

// The access check as it runs beside an administrator: the first check reads the player's
// rows, and the change and its revocation land right after that read, before the ticket is
// issued (as a ban's commit and revocation do while the connect records the join). Used to
// happen: the ticket was issued after the revocation and outlived the change. Must happen:
// the issue is refused, the player is checked again and refused with the change's reason.
class OvertakenCheck final : public IPlayerAccessService {
 public:
  // `everyCheck`: the change lands after every check, not only the first.
  OvertakenCheck(PlayerAccessService& inner, std::function<void()> overtake,
                 bool everyCheck = false)
      : inner_(inner), overtake_(std::move(overtake)), everyCheck_(everyCheck) {}
  PlayerAccessResult CheckAsync(const platform::io::Guid& user,
                                const std::optional<std::string>& password,
                                std::stop_token cancel) override {
    // The verdict is taken before the change runs and returned unaltered after it, which makes it
    // out of date on purpose.
    auto result = inner_.CheckAsync(user, password, cancel);
    // The increment stands on the left of || so that it runs on each call; on the right,
    // everyCheck_ would skip it and Checks would stay at 0.
    if (checks_++ == 0 || everyCheck_) overtake_();
    return result;
  }
  int Checks() const { return checks_; }

 private:
  PlayerAccessService& inner_;
  std::function<void()> overtake_;
  bool everyCheck_;
  int checks_ = 0;
};

TEST_F(GameApiAccessTest, AChangeRevokedAfterTheCheckReadIsCheckedAgainBeforeTheTicket) {
  struct Case {
    std::function<void()> arrange;
    std::function<void()> change;
    std::string reason;
  };
  // Each change as its route makes it: committed, then the tickets revoked.
  const std::vector<Case> cases = {
      {[] {},
       [&] {
         Ban();
         tickets.RevokeByUser(player);
       },
       "Banned"},
      {[&] {
         EnforceWhitelist();
         whitelist.AddAsync(player.ToString(), std::nullopt, std::nullopt);
       },
       [&] {
         whitelist.RemoveAsync(player.ToString());
         tickets.RevokeByUser(player);
       },
       "NotWhitelisted"},
      {[] {},
       [&] {
         EnforceWhitelist();
         // An empty list spares nobody. The player holds no ticket yet, so the store must remember
         // the revocation itself for the later issue to be refused.
         tickets.RevokeAllExcept({});
       },
       "NotWhitelisted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    player = platform::io::Guid::NewGuid();
    // Undoes the enforcement left by an earlier case; otherwise the first check could refuse at
    // once and the change would not be what is tested.
    settings.SetAsync(web::db::SettingKeys::WhitelistEnforced().Name, "false");
    c.arrange();
    auto inner = Service();
    OvertakenCheck access(inner, c.change);
    auto request = testing::TicketRequest(player);
    const auto response = GameEndpoints::HandleConnect(request, players, access, tickets);
    EXPECT_EQ(response.status, 403) << response.body;
    EXPECT_EQ(response.body, "{\"reason\":\"" + c.reason + "\"}");
    // The first check allowed the player and the refused issue led to the second, which saw the
    // change. A count of 1 would mean that the race was not exercised.
    EXPECT_EQ(access.Checks(), 2);
    EXPECT_TRUE(tickets.GetActiveUsers().empty());
  }
}

// A mass kick of other players lands during every one of a connect's checks, more
// revocations each time than the ticket store used to remember (64). Used to happen: the
// connect could not tell its player was not among them, was checked 3 times and answered 503
// `Server.Busy`. Must happen: it is answered its ticket at the first check.
TEST_F(GameApiAccessTest, AMassKickOfOthersDuringTheChecksLeavesTheConnectAlone) {
  std::vector<platform::io::Guid> others;
  for (int i = 0; i < 200; ++i) others.push_back(platform::io::Guid::NewGuid());
  auto inner = Service();
  // Repeats the kicks after each check, so checking again would not get the connect past them; it
  // has to succeed by telling its own player from the others.
  OvertakenCheck access(
      inner,
      [&] {
        for (const auto& other : others) tickets.RevokeByUser(other);
      },
      true);
  auto request = testing::TicketRequest(player);
  const auto response = GameEndpoints::HandleConnect(request, players, access, tickets);
  EXPECT_EQ(response.status, 200) << response.body;
  // One check shows that revoking other players did not invalidate this verdict.
  EXPECT_EQ(access.Checks(), 1);
  EXPECT_EQ(tickets.GetActiveUsers(), std::vector<platform::io::Guid>{player});
}

}  // namespace
}  // namespace web::service
