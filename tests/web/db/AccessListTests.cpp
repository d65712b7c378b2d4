/*
 * Runs the ban and whitelist repositories against a SQLite database and checks both what they
 * answer and what they store. The fixture's repositories share one unit of work, while db.Cli
 * looks at the tables on its own, so a stored value is not judged by the code that wrote it. Time
 * comes from a stepped clock that SQLite's own 'now' follows, so expiry is tested by advancing it,
 * not by waiting. One further test covers the JSON text for GUID lists.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "TestDatabase.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/GuidListContext.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"

namespace web::db {
namespace {

using testing::SteppedClockVfs;

// Hex digits are lower case, so GuidText(0xa) ends in 00a. The exact-text test relies on that.
std::string GuidText(int n) { return fmt::format("00000000-0000-0000-0000-{:012x}", n); }

// The current time as SQLite's stepped clock reads it.
DbTime SqliteNow(IUnitOfWork& uow) {
  return *ParseDbTime(uow.Connection().execAndGet("SELECT datetime('now')").getString());
}

class AccessListTest : public ::testing::Test {
 protected:
  testing::TestDatabase db;
  // Declared after db and before the repositories that are built on it: members are constructed in
  // this order and destroyed in reverse.
  UnitOfWork uow{db.Settings()};
  BannedPlayerRepository bans{uow};
  WhitelistedPlayerRepository whitelist{uow};
};

TEST(GuidListContext, WritesACompactArrayInOrder) {
  EXPECT_EQ(GuidListContext::Serialize({}), "[]");
  EXPECT_EQ(GuidListContext::Serialize({GuidText(2), GuidText(1)}),
            "[\"00000000-0000-0000-0000-000000000002\",\"00000000-0000-0000-0000-000000000001\"]");
  EXPECT_EQ(GuidListContext::Serialize({std::string("q\"\\\x01", 4)}), "[\"q\\\"\\\\\\u0001\"]");
}

TEST_F(AccessListTest, PastExpiryIsStoredButNotActive) {
  auto past = SqliteNow(uow) - std::chrono::hours(1);
  // An expiry in the past isn't refused: the call reports success and the row is stored, but the
  // queries for active bans pass over it.
  EXPECT_TRUE(bans.BanAsync(GuidText(1), std::nullopt, std::string("old"), past));
  EXPECT_FALSE(bans.IsBannedAsync(GuidText(1)));
  EXPECT_EQ(db.Cli("SELECT ExpiresAt FROM BannedPlayers"), FormatDbTime(past));
  EXPECT_EQ(bans.GetActiveCountAsync(), 0);
}

TEST_F(AccessListTest, BanExpiresWithTheClockAndWithoutAnyWrite) {
  auto now = SqliteNow(uow);
  bans.BanAsync(GuidText(1), std::nullopt, std::nullopt, now + std::chrono::minutes(1));
  bans.BanAsync(GuidText(2), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(bans.GetActiveCountAsync(), 2);
  EXPECT_TRUE(bans.IsBannedAsync(GuidText(1)));
  // total_changes counts the rows this connection has changed; the same figure after the queries
  // shows that they only read.
  auto changesBefore = uow.Connection().execAndGet("SELECT total_changes()").getInt64();

  SteppedClockVfs::Instance().Advance(std::chrono::seconds(61));
  EXPECT_EQ(bans.GetActiveCountAsync(), 1);
  EXPECT_FALSE(bans.IsBannedAsync(GuidText(1)));
  EXPECT_EQ(bans.GetAllActiveGuidsAsync(), std::set<std::string>{GuidText(2)});
  EXPECT_EQ(bans.GetActiveGuidsAsync({GuidText(1), GuidText(2), GuidText(3)}),
            std::set<std::string>{GuidText(2)});
  EXPECT_EQ(uow.Connection().execAndGet("SELECT total_changes()").getInt64(), changesBefore);
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM BannedPlayers"), "2");  // expired rows stay
}

TEST_F(AccessListTest, RebanOverwritesEveryValueAndMovesBannedAt) {
  UserRepository users(uow);
  auto admin = users.InsertAsync(GuidText(100), "admin", std::nullopt, false);
  // The extra half second shows that fractions are kept; the check for .5 below makes sure the
  // compared text really has one.
  auto expiry = SqliteNow(uow) + std::chrono::hours(24) + std::chrono::milliseconds(500);
  bans.BanAsync(GuidText(1), admin, std::string("griefing"), expiry);
  EXPECT_EQ(db.Cli("SELECT BannedByUserId, Reason, ExpiresAt FROM BannedPlayers"),
            fmt::format("{}|griefing|{}", admin, FormatDbTime(expiry)));
  EXPECT_NE(FormatDbTime(expiry).find(".5"), std::string::npos);
  auto bannedAt = db.Cli("SELECT BannedAt FROM BannedPlayers");

  SteppedClockVfs::Instance().Advance(std::chrono::seconds(10));
  EXPECT_TRUE(bans.BanAsync(GuidText(1), std::nullopt, std::nullopt, std::nullopt));
  // quote() prints NULL for a null column, which would otherwise look like empty text.
  EXPECT_EQ(
      db.Cli("SELECT quote(BannedByUserId), quote(Reason), quote(ExpiresAt) FROM BannedPlayers"),
      "NULL|NULL|NULL");
  EXPECT_NE(db.Cli("SELECT BannedAt FROM BannedPlayers"), bannedAt);
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM BannedPlayers"), "1");
}

TEST_F(AccessListTest, UnbanAndRemoveReportWhetherARowWent) {
  bans.BanAsync(GuidText(1), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(bans.UnbanAsync(GuidText(1)));
  EXPECT_FALSE(bans.UnbanAsync(GuidText(1)));
  EXPECT_FALSE(bans.IsBannedAsync(GuidText(1)));
  whitelist.AddAsync(GuidText(1), std::nullopt, std::nullopt);
  EXPECT_TRUE(whitelist.RemoveAsync(GuidText(1)));
  EXPECT_FALSE(whitelist.RemoveAsync(GuidText(1)));
  EXPECT_EQ(db.Cli("SELECT (SELECT COUNT(*) FROM BannedPlayers) + (SELECT COUNT(*) FROM "
                   "WhitelistedPlayers)"),
            "0");
}

TEST_F(AccessListTest, WhitelistAddTwiceKeepsTheFirstEntry) {
  EXPECT_TRUE(whitelist.AddAsync(GuidText(1), std::nullopt, std::string("first notes")));
  // Without this step, a rewritten AddedAt could fall in the same second and go unnoticed.
  SteppedClockVfs::Instance().Advance(std::chrono::seconds(10));
  auto before = db.Cli("SELECT AddedAt, Notes FROM WhitelistedPlayers");
  // Unlike a second ban, a second add changes nothing and returns false.
  EXPECT_FALSE(whitelist.AddAsync(GuidText(1), std::nullopt, std::string("second notes")));
  EXPECT_EQ(db.Cli("SELECT AddedAt, Notes FROM WhitelistedPlayers"), before);
  EXPECT_TRUE(whitelist.IsWhitelistedAsync(GuidText(1)));
  EXPECT_EQ(whitelist.GetCountAsync(), 1);
}

TEST_F(AccessListTest, GuidSetQueriesMatchExactTextOnly) {
  whitelist.AddAsync(GuidText(0xa), std::nullopt, std::nullopt);
  whitelist.AddAsync(GuidText(0xb), std::nullopt, std::nullopt);
  EXPECT_TRUE(whitelist.GetGuidsAsync({}).empty());
  EXPECT_EQ(whitelist.GetGuidsAsync({GuidText(0xa), GuidText(0xc)}),
            std::set<std::string>{GuidText(0xa)});
  // The capital A is the same GUID to a reader but different text, so neither lookup finds it.
  // Callers must pass the stored spelling.
  EXPECT_TRUE(whitelist.GetGuidsAsync({"00000000-0000-0000-0000-00000000000A"}).empty());
  EXPECT_FALSE(whitelist.IsWhitelistedAsync("00000000-0000-0000-0000-00000000000A"));
  EXPECT_EQ(whitelist.GetAllGuidsAsync(), (std::set<std::string>{GuidText(0xa), GuidText(0xb)}));
  EXPECT_TRUE(whitelist.GetGuidsAsync({"not a guid", ""}).empty());
}

}  // namespace
}  // namespace web::db
