/*
 * Tests the admin endpoints that list, ban, unban, kick and whitelist game players, by calling the
 * handlers directly against a test database, a recording relay and a real ticket store. Each
 * fixture test seeds rows through repositories that share one unit of work, calls a handler, then
 * checks the status together with its side effects: stored rows, outstanding connection tickets,
 * relay kicks and log lines. Handlers and assertions see the same state because they use the same
 * fixture members. The durability test is the exception: it opens a second database object on the
 * same file whose disk sync fails. The last test needs no database and checks only JSON casing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "AdminTestSupport.h"
#include "platform/http/ClaimsPrincipal.h"
#include "platform/logging/CaptureSink.h"
#include "relay/server/ConnectionTicketStore.h"
#include "web/contract/Contract.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/GroupCommitWriter.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"
#include "web/service/GamePlayersEndpoints.h"

namespace web::service {
namespace {

namespace gp = GamePlayersEndpoints;
using admin_testing::AdminTestDatabase;
using admin_testing::RecordingRelayAccess;
using platform::io::Guid;
using web::contract::GamePlayerSort;
using web::contract::SortDirection;

// Puts n, zero-padded to twelve digits, in the last GUID group, so 7 ends in 000000000007. The
// parse result is dereferenced unchecked, so n must not be negative: a minus sign would not parse.
Guid PlayerGuid(int n) { return *Guid::TryParse(fmt::format("00000000-0000-0000-0000-{:012}", n)); }

class AdminGamePlayersTest : public ::testing::Test {
 protected:
  // Declaration order matters: the unit of work comes from db and the repositories are built on
  // *uow, so they must be constructed after it and destroyed before it.
  AdminTestDatabase db;
  std::unique_ptr<web::db::UnitOfWork> uow = db.NewUnitOfWork();
  web::db::GamePlayerRepository players{*uow};
  web::db::WhitelistedPlayerRepository whitelist{*uow};
  web::db::BannedPlayerRepository bans{*uow};
  web::db::UserRepository users{*uow};
  RecordingRelayAccess relay;
  relay::ConnectionTicketStore tickets;

  gp::ListServices Services() { return {players, whitelist, bans, users, relay}; }

  // Creates players 1 to count inclusive. Nicknames are padded to three digits so that text order
  // equals numeric order up to 999: player002 sorts before player010, which the nickname-sorted
  // tests rely on.
  void AddPlayers(int count) {
    uow->BeginTransaction();
    for (int i = 1; i <= count; ++i) {
      players.UpsertAsync(PlayerGuid(i).ToString(), fmt::format("player{:03}", i), std::nullopt);
    }
    uow->Commit();
  }

  // Overwrites the join time with plain SQL, so a test can pick a date that an upsert would not
  // give. A number with no player row changes nothing.
  void SetLastJoined(int n, const std::string& dbTime) {
    SQLite::Statement update(uow->Connection(),
                             "UPDATE GamePlayers SET LastJoinedAt = ? WHERE UserGuid = ?");
    update.bind(1, dbTime);
    update.bind(2, PlayerGuid(n).ToString());
    update.exec();
  }

  web::contract::GamePlayersPagedResponse List(gp::PlayersQuery query) {
    return gp::ListPlayers(Services(), query, std::chrono::system_clock::now());
  }

  // An administrator with a user row, so its id satisfies the foreign keys.
  platform::http::ClaimsPrincipal Admin() {
    const auto id = users.InsertAsync("admin-subject", "Alice", std::nullopt, true);
    // The row id goes into the name identifier claim, from which handlers can tell who acted. The
    // last argument makes "name" the claim type that supplies the identity's name, hence the
    // "(Alice)" expected in the ban log.
    return platform::http::ClaimsPrincipal(platform::http::ClaimsIdentity(
        "oidc",
        {{"http://schemas.xmlsoap.org/ws/2005/05/identity/claims/nameidentifier",
          std::to_string(id)},
         {"name", "Alice"}},
        "name"));
  }
};

TEST_F(AdminGamePlayersTest, LimitAndOffsetAreClampedAndCountsAreServerWide) {
  AddPlayers(205);
  struct Case {
    std::int32_t offset, limit;
    std::size_t expected;
  };
  // With 205 players, limits 0 and -3 are raised to 1 and 1000 is cut to 200. Offset -5 with limit
  // 50 still fills a page, and offset 200 leaves only the last 5 rows.
  for (const Case c :
       {Case{0, 0, 1}, Case{0, -3, 1}, Case{0, 1000, 200}, Case{-5, 50, 50}, Case{200, 50, 5}}) {
    gp::PlayersQuery query;
    query.offset = c.offset;
    query.limit = c.limit;
    const auto page = List(query);
    EXPECT_EQ(page.Items.size(), c.expected) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.TotalCount, 205);
  }
  // A page size alone cannot show where the page began, so this checks that a negative offset
  // starts at the very first row.
  gp::PlayersQuery fromStart;
  fromStart.offset = -5;
  fromStart.sort = GamePlayerSort::Nickname;
  fromStart.direction = SortDirection::Ascending;
  EXPECT_EQ(List(fromStart).Items.front().Nickname, "player001");

  gp::PlayersQuery search;
  // The surrounding spaces must be trimmed for anything to match. "player00" then fits player001
  // to player009, nine rows, while TotalCount stays at 205 because it ignores the search.
  search.search = "  player00  ";
  const auto found = List(search);
  EXPECT_EQ(found.Items.size(), 9u);
  EXPECT_EQ(found.TotalCount, 205);

  gp::PlayersQuery blank;
  // A search of spaces alone means no filter. The limit is raised to 200 so the full page shows
  // that rows were not filtered out.
  blank.search = "   ";
  blank.limit = 200;
  EXPECT_EQ(List(blank).Items.size(), 200u);
}

TEST_F(AdminGamePlayersTest, ScopesOnlineFilterAndFlags) {
  AddPlayers(4);
  const auto admin = Admin();
  // Gives each player a distinct role: 1 is whitelisted, 2 is banned, 3 is an admin and online, 4
  // is only online.
  uow->BeginTransaction();
  whitelist.AddAsync(PlayerGuid(1).ToString(), std::nullopt, std::nullopt);
  bans.BanAsync(PlayerGuid(2).ToString(), std::nullopt, std::nullopt, std::nullopt);
  uow->Commit();
  // The player counts as an admin because this user's subject equals the player's GUID text. The
  // row made by Admin() has another subject and so flags no player.
  users.InsertAsync(PlayerGuid(3).ToString(), "p3", std::nullopt, true);
  relay.connected = {PlayerGuid(3), PlayerGuid(4)};

  gp::PlayersQuery all;
  const auto page = List(all);
  ASSERT_EQ(page.Items.size(), 4u);
  EXPECT_EQ(page.OnlineCount, 2);
  EXPECT_EQ(page.WhitelistedCount, 1);
  EXPECT_EQ(page.BannedCount, 1);
  for (const auto& item : page.Items) {
    // Comparing two booleans checks both directions: the flag is set on the intended player and
    // clear on the other three.
    EXPECT_EQ(item.IsWhitelisted, item.UserGuid == PlayerGuid(1).ToString());
    EXPECT_EQ(item.IsBanned, item.UserGuid == PlayerGuid(2).ToString());
    EXPECT_EQ(item.IsAdmin, item.UserGuid == PlayerGuid(3).ToString());
    EXPECT_EQ(item.IsOnline, item.UserGuid == PlayerGuid(3).ToString() ||
                                 item.UserGuid == PlayerGuid(4).ToString());
  }

  struct Case {
    std::optional<std::string> scope;
    bool onlineOnly;
    std::vector<int> expected;
  };
  // Scope names are case-sensitive, and an unrecognised one such as "Whitelist" or "other" filters
  // nothing. Scope and online filter combine as an intersection: player 1 is whitelisted but
  // offline, so that case is empty.
  const std::vector<Case> cases = {
      {"whitelist", false, {1}},    {"banned", false, {2}},  {"Whitelist", false, {1, 2, 3, 4}},
      {std::nullopt, true, {3, 4}}, {"whitelist", true, {}}, {"other", false, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    gp::PlayersQuery query;
    query.scope = c.scope;
    query.onlineOnly = c.onlineOnly;
    // A fixed order is needed because the GUID lists are compared element by element.
    query.sort = GamePlayerSort::Nickname;
    query.direction = SortDirection::Ascending;
    const auto result = List(query);
    std::vector<std::string> expected;
    for (int n : c.expected) expected.push_back(PlayerGuid(n).ToString());
    std::vector<std::string> got;
    for (const auto& item : result.Items) got.push_back(item.UserGuid);
    EXPECT_EQ(got, expected) << c.scope.value_or("<none>") << " online=" << c.onlineOnly;
    EXPECT_EQ(result.TotalCount, 4);
    EXPECT_EQ(result.OnlineCount, 2);
  }

  // With nobody connected, the online filter must yield no rows; an empty set of GUIDs must not be
  // taken for an absent filter.
  relay.connected.clear();
  gp::PlayersQuery nobodyOnline;
  nobodyOnline.onlineOnly = true;
  const auto empty = List(nobodyOnline);
  EXPECT_TRUE(empty.Items.empty());
  EXPECT_EQ(empty.TotalCount, 4);
}

TEST_F(AdminGamePlayersTest, ActiveWithinDaysFiltersAndAHugeValueDoesNotUnderflow) {
  AddPlayers(3);
  SetLastJoined(1, "2000-01-01 00:00:00");
  SetLastJoined(2, "0001-01-01 00:00:00");
  // Zero and negative day counts switch the filter off, so even the player dated year 1 is listed.
  for (std::int32_t days : {0, -3}) {
    gp::PlayersQuery query;
    query.activeWithinDays = days;
    EXPECT_EQ(List(query).Items.size(), 3u) << days;
  }
  gp::PlayersQuery recent;
  // Player 3 keeps the join time from its upsert, so it alone falls within the last seven days.
  recent.activeWithinDays = 7;
  ASSERT_EQ(List(recent).Items.size(), 1u);
  EXPECT_EQ(List(recent).Items[0].UserGuid, PlayerGuid(3).ToString());

  gp::PlayersQuery huge;
  // The largest int32 is over five million years of days, far before the earliest storable time.
  // The cutoff is clamped to MinDbTime, so the row dated 0001-01-01 still qualifies.
  huge.activeWithinDays = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(List(huge).Items.size(), 3u);

  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(gp::ActiveSince(now, std::numeric_limits<std::int32_t>::max()), web::db::MinDbTime());
  // An ordinary value is subtracted from the converted time. Using one now on both sides keeps the
  // comparison exact.
  EXPECT_EQ(gp::ActiveSince(now, 3), web::db::ToDbTime(now) - std::chrono::days{3});
}

TEST_F(AdminGamePlayersTest, BanStoresRevokesAndKicksWithReasonEight) {
  AddPlayers(2);
  const auto admin = Admin();
  platform::logging::ScopedCapture capture;

  // Player 9 has no row. The 404 must come before any side effect, so its ticket survives and no
  // kick is sent.
  tickets.Issue(PlayerGuid(9));
  EXPECT_EQ(
      gp::HandleBan(PlayerGuid(9), std::nullopt, admin, players, bans, *uow, relay, tickets).status,
      404);
  EXPECT_EQ(tickets.GetActiveUsers().size(), 1u);
  EXPECT_TRUE(relay.Kicks().empty());

  // Two tickets are now outstanding, for 9 and 1; the ban must remove only that of 1.
  tickets.Issue(PlayerGuid(1));
  const auto response =
      gp::HandleBan(PlayerGuid(1), std::nullopt, admin, players, bans, *uow, relay, tickets);
  EXPECT_EQ(response.status, 204);
  EXPECT_TRUE(response.body.empty());
  EXPECT_TRUE(bans.IsBannedAsync(PlayerGuid(1).ToString()));
  EXPECT_EQ(tickets.GetActiveUsers(), std::vector<Guid>{PlayerGuid(9)});
  ASSERT_EQ(relay.Kicks().size(), 1u);
  EXPECT_EQ(relay.Kicks()[0], std::make_pair(PlayerGuid(1), std::uint8_t{8}));
  const auto messages = capture->Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("by admin ["), std::string::npos);
  EXPECT_NE(messages.back().find("(Alice); reason: <none>, expires: never"), std::string::npos)
      << messages.back();

  // Renewed with an expiry in the past: stored, the player is still disconnected, not active.
  web::contract::BanPlayerRequest past;
  past.Reason = "cheating";
  // Midnight on 2001-02-03 plus four hours plus 1234567 ticks of 100 ns gives 04:00:00.1234567, so
  // the log must keep all seven fractional digits.
  past.ExpiresAt = platform::json::DateTime{
      platform::json::CalendarTime{std::chrono::sys_days{std::chrono::year{2001} / 2 / 3}} +
          std::chrono::hours{4} + platform::json::Ticks{1234567},
      platform::json::DateTimeKind::Utc};
  EXPECT_EQ(gp::HandleBan(PlayerGuid(1), past, admin, players, bans, *uow, relay, tickets).status,
            204);
  EXPECT_FALSE(bans.IsBannedAsync(PlayerGuid(1).ToString()));
  EXPECT_EQ(relay.Kicks().size(), 2u);
  EXPECT_NE(
      capture->Messages().back().find("reason: cheating, expires: 2001-02-03T04:00:00.1234567Z"),
      std::string::npos)
      << capture->Messages().back();

  // The expired ban is still a stored row, so the first unban succeeds; the second finds nothing
  // left. Player 2 exists but was never banned, which also answers 404.
  EXPECT_EQ(gp::HandleUnban(PlayerGuid(1), bans).status, 204);
  EXPECT_EQ(gp::HandleUnban(PlayerGuid(1), bans).status, 404);
  const auto notFound = gp::HandleUnban(PlayerGuid(2), bans);
  EXPECT_EQ(notFound.status, 404);
  EXPECT_NE(notFound.body.find("Players.NotFound"), std::string::npos);
}

TEST_F(AdminGamePlayersTest, KickOfAnUnknownGuidAnswers204AndStillAsksTheRelay) {
  platform::logging::ScopedCapture capture;
  const platform::http::ClaimsPrincipal nobody;
  // No players were added, so this GUID has no row. Unlike a ban, a kick does not require one: the
  // ticket is revoked, the relay is asked with reason 7, and the log shows <unknown> for the
  // nickname.
  tickets.Issue(PlayerGuid(5));
  EXPECT_EQ(gp::HandleKick(PlayerGuid(5), nobody, players, relay, tickets).status, 204);
  EXPECT_TRUE(tickets.GetActiveUsers().empty());
  ASSERT_EQ(relay.Kicks().size(), 1u);
  EXPECT_EQ(relay.Kicks()[0].second, 7);
  EXPECT_NE(capture->Messages().back().find("(<unknown>) by admin ["), std::string::npos)
      << capture->Messages().back();
}

TEST_F(AdminGamePlayersTest, WhitelistKeepsEarlierNotesAndUnwhitelistRevokesTheTicket) {
  AddPlayers(1);
  const auto admin = Admin();
  web::contract::WhitelistPlayerRequest first{"first"};
  web::contract::WhitelistPlayerRequest second{"second"};
  // An unknown player is refused before anything is written, so the count stays at zero.
  EXPECT_EQ(gp::HandleWhitelist(PlayerGuid(7), first, admin, players, whitelist).status, 404);
  EXPECT_EQ(whitelist.GetCountAsync(), 0);
  EXPECT_EQ(gp::HandleWhitelist(PlayerGuid(1), first, admin, players, whitelist).status, 204);
  // Whitelisting again succeeds but leaves the existing row alone, so the note remains "first".
  EXPECT_EQ(gp::HandleWhitelist(PlayerGuid(1), second, admin, players, whitelist).status, 204);
  SQLite::Statement notes(uow->Connection(), "SELECT Notes FROM WhitelistedPlayers");
  ASSERT_TRUE(notes.executeStep());
  EXPECT_EQ(notes.getColumn(0).getString(), "first");
  // Ends the open read on this connection before the handler below writes and commits on it.
  notes.reset();

  tickets.Issue(PlayerGuid(1));
  tickets.Issue(PlayerGuid(2));
  // Player 2 is not on the whitelist, so the 404 must leave both tickets in place.
  EXPECT_EQ(gp::HandleUnwhitelist(PlayerGuid(2), whitelist, *uow, tickets).status, 404);
  EXPECT_EQ(tickets.GetActiveUsers().size(), 2u);
  EXPECT_EQ(gp::HandleUnwhitelist(PlayerGuid(1), whitelist, *uow, tickets).status, 204);
  EXPECT_EQ(tickets.GetActiveUsers(), std::vector<Guid>{PlayerGuid(2)});
  // Removal blocks the next connect by revoking the ticket but does not disconnect a player.
  EXPECT_TRUE(relay.Kicks().empty());
}

// A ban or a whitelist removal whose disk sync fails is in the file and read by every
// connect. The route pipeline's unit of work never waits for the disk: the handler commits,
// enforces the change (ticket revoked, peer kicked, ban logged) and answers as for any other
// change, and the disk's word comes after through the unit's durability, for the pipeline alone
// to answer "Server.NotDurable".
TEST_F(AdminGamePlayersTest, AChangeWhoseSyncFailsIsEnforcedAndItsFailureToldAfter) {
  AddPlayers(1);
  const auto admin = Admin();
  // Seeded through the fixture's own database, so only the handlers under test meet the failing
  // sync. The removal case needs this row, or it would answer 404.
  whitelist.AddAsync(PlayerGuid(1).ToString(), std::nullopt, std::nullopt);
  // Opens the same file with a sync callback that reports an error text, so commits reach the file
  // while their durability fails.
  const auto failing = std::make_shared<web::db::SharedDatabase>(
      web::db::ParseConnectionString("Data Source=" + db.File().string() + ";Foreign Keys=True"),
      [](const std::string&) { return std::string("injected: the log's sync failed"); });
  platform::logging::ScopedCapture capture;
  struct Case {
    const char* name;
    // write runs a handler on the failing unit; stored reads back through the fixture's separate
    // unit of work, so it sees the change only once it is committed.
    std::function<platform::http::Response(web::db::IUnitOfWork&)> write;
    std::function<bool()> stored;
  };
  const std::vector<Case> cases{
      {"ban",
       [&](web::db::IUnitOfWork& unit) {
         web::db::GamePlayerRepository unitPlayers(unit);
         web::db::BannedPlayerRepository unitBans(unit);
         return gp::HandleBan(PlayerGuid(1), std::nullopt, admin, unitPlayers, unitBans, unit,
                              relay, tickets);
       },
       [&] { return bans.IsBannedAsync(PlayerGuid(1).ToString()); }},
      {"whitelist removal",
       [&](web::db::IUnitOfWork& unit) {
         web::db::WhitelistedPlayerRepository unitWhitelist(unit);
         return gp::HandleUnwhitelist(PlayerGuid(1), unitWhitelist, unit, tickets);
       },
       [&] { return !whitelist.IsWhitelistedAsync(PlayerGuid(1).ToString()); }},
  };
  // Running total across both cases: the ban adds one kick and the whitelist removal adds none, so
  // it stays at 1.
  std::size_t kicks = 0;
  for (const auto& c : cases) {
    // Issued anew for each case, since the previous handler revoked the last one.
    tickets.Issue(PlayerGuid(1));
    web::db::UnitOfWork unit(failing);
    // Set before the transaction so that the handler's commit returns without waiting for the
    // disk; the outcome is collected below with TakeDurability.
    unit.DeferDurability();
    unit.BeginTransaction();
    EXPECT_EQ(c.write(unit).status, 204) << c.name;
    // The handler must have committed by itself, before any durability result is asked for.
    EXPECT_FALSE(unit.HasTransaction()) << c.name;
    EXPECT_TRUE(c.stored()) << c.name;
    EXPECT_TRUE(tickets.GetActiveUsers().empty()) << c.name;
    if (std::string_view(c.name) == "ban") ++kicks;
    EXPECT_EQ(relay.Kicks().size(), kicks) << c.name;
    const auto durability = unit.TakeDurability();
    ASSERT_TRUE(durability) << c.name;
    // The result may arrive after Then returns, so a promise carries it back, and the bounded wait
    // turns a missing callback into a test failure instead of a hang. A non-null error means the
    // sync failed.
    std::promise<bool> told;
    durability->Then(
        [&](const web::db::CommitNotDurableError* failure) { told.set_value(failure != nullptr); });
    auto word = told.get_future();
    ASSERT_EQ(word.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_TRUE(word.get()) << c.name;
  }
  const auto messages = capture->Messages();
  // Searches all messages because the removal case runs after the ban, so the ban line need not be
  // the last.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("Player banned: player [") != std::string::npos;
  }));
}

TEST(AdminGamePlayersFormat, ListIsWrittenInTheWebApiCasing) {
  web::contract::GamePlayersPagedResponse response;
  response.TotalCount = 3;
  // The member TotalCount must come out as "totalCount" under the WebApi settings.
  const std::string json = web::contract::Write(response, web::contract::Settings::WebApi);
  EXPECT_NE(json.find("\"totalCount\":3"), std::string::npos) << json;
}

}  // namespace
}  // namespace web::service
