/*
 * Checks how GamePlayerRepository records players and how it searches, sorts, filters and pages
 * them, with a database of its own for each fixture test. The fixture freezes the clock and the
 * tests move it by hand, so join times differ by exact amounts. Seed writes players in a known
 * time order, and Nicknames runs a filter and reduces the rows to names, so that a whole result
 * list can be compared at once.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "TestDatabase.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/GuidListContext.h"

namespace web::db {
namespace {

using testing::SteppedClockVfs;

// The number is written in hexadecimal: 11 gives a text ending in 00b, while 1 to 9 give texts
// without letters, which the one-letter search below depends on.
std::string GuidText(int n) { return fmt::format("00000000-0000-0000-0000-{:012x}", n); }

class GamePlayerRepositoryTest : public ::testing::Test {
 protected:
  // The join times are compared to the second.
  GamePlayerRepositoryTest() { SteppedClockVfs::Instance().Freeze(); }
  ~GamePlayerRepositoryTest() override { SteppedClockVfs::Instance().Reset(); }

  // A NULL nickname becomes the text <null>, so that such a player still takes a place in the
  // compared list.
  std::vector<std::string> Nicknames(const GamePlayerFilter& filter, int offset = 0,
                                     int limit = 200) {
    std::vector<std::string> out;
    for (const auto& p : players.GetFilteredAsync(filter, offset, limit))
      out.push_back(p.Nickname.value_or("<null>"));
    return out;
  }
  // One player per nickname, each joining one second after the one before.
  void Seed(const std::vector<std::optional<std::string>>& nicknames) {
    // Numbering starts at 1, so the third nickname belongs to GuidText(3). The clock also moves
    // after the last player, which makes a join that follows Seed later than all the seeded ones.
    int n = 1;
    for (const auto& nickname : nicknames) {
      players.UpsertAsync(GuidText(n++), nickname, std::nullopt);
      SteppedClockVfs::Instance().Advance(std::chrono::seconds(1));
    }
  }

  // The order of these members matters: uow is built from db and players from uow, and they are
  // destroyed in reverse.
  testing::TestDatabase db;
  UnitOfWork uow{db.Settings()};
  GamePlayerRepository players{uow};
};

TEST_F(GamePlayerRepositoryTest, JoinsAreCountedAndMoveOnlyTheLastJoinTime) {
  auto guid = GuidText(1);
  players.UpsertAsync(guid, std::string("Nick"), std::string("https://a/1.png"));
  auto first = players.GetByUserGuidAsync(guid);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->JoinCount, 1);
  EXPECT_EQ(first->FirstSeenAt, first->LastJoinedAt);

  SteppedClockVfs::Instance().Advance(std::chrono::seconds(5));
  players.UpsertAsync(guid, std::nullopt, std::nullopt);
  auto second = players.GetByUserGuidAsync(guid);
  EXPECT_EQ(second->JoinCount, 2);
  EXPECT_EQ(second->FirstSeenAt, first->FirstSeenAt);
  EXPECT_EQ(second->LastJoinedAt, first->LastJoinedAt + std::chrono::seconds(5));
  EXPECT_EQ(second->Nickname, "Nick");  // none keeps the stored values
  EXPECT_EQ(second->AvatarUrl, "https://a/1.png");

  players.UpsertAsync(guid, std::string("Renamed"), std::nullopt);
  EXPECT_EQ(players.GetByUserGuidAsync(guid)->Nickname, "Renamed");
  EXPECT_EQ(players.GetCountAsync(), 1);
}

TEST_F(GamePlayerRepositoryTest, SeenPlayerHasNoJoinUntilAdmitted) {
  auto guid = GuidText(2);
  players.RegisterSeenAsync(guid, std::string("Refused"), std::nullopt);
  auto seen = players.GetByUserGuidAsync(guid);
  // LastJoinedAt is filled at the first sighting although no join has happened, so only JoinCount
  // tells a refused player from one who joined once.
  EXPECT_EQ(seen->JoinCount, 0);
  EXPECT_EQ(seen->LastJoinedAt, seen->FirstSeenAt);

  SteppedClockVfs::Instance().Advance(std::chrono::seconds(3));
  players.RegisterSeenAsync(guid, std::nullopt, std::string("https://pic"));
  auto again = players.GetByUserGuidAsync(guid);
  EXPECT_EQ(again->JoinCount, 0);
  EXPECT_EQ(again->LastJoinedAt, seen->LastJoinedAt);
  EXPECT_EQ(again->Nickname, "Refused");
  EXPECT_EQ(again->AvatarUrl, "https://pic");

  players.UpsertAsync(guid, std::nullopt, std::nullopt);
  EXPECT_EQ(players.GetByUserGuidAsync(guid)->JoinCount, 1);
}

TEST_F(GamePlayerRepositoryTest, LookupsCompareGuidTextExactly) {
  players.UpsertAsync("0000000a-0000-0000-0000-00000000000b", std::nullopt, std::nullopt);
  // The same GUID in capitals finds nothing, so callers must keep to one spelling.
  EXPECT_FALSE(players.GetByUserGuidAsync("0000000A-0000-0000-0000-00000000000B"));
  EXPECT_EQ(db.Cli("SELECT UserGuid FROM GamePlayers"), "0000000a-0000-0000-0000-00000000000b");
}

TEST(BuildSearchPattern, EscapesInOrderAndWraps) {
  EXPECT_FALSE(GamePlayerRepository::BuildSearchPattern(std::nullopt));
  // The backslash has to be doubled first. The text a\%_b becomes a\\%_b, then a\\\%_b, then
  // a\\\%\_b; doubling it last would also double the backslashes just put before the wildcards.
  EXPECT_EQ(GamePlayerRepository::BuildSearchPattern(std::string("a\\%_b")), "%a\\\\\\%\\_b%");
  EXPECT_EQ(GamePlayerRepository::BuildSearchPattern(std::string("")), "%%");
}

TEST_F(GamePlayerRepositoryTest, SearchIsALiteralCaseInsensitiveSubstring) {
  Seed({std::string("a%_b"), std::string("axxb"), std::string("a%xb"), std::string("a\\b"),
        std::string("Bob"), std::string("ROBERT"), std::nullopt});
  GamePlayerFilter filter;
  filter.Direction = SortDirection::Ascending;
  // With neither character escaped this would find axxb too, and with only the percent sign
  // escaped it would still find a%xb.
  filter.Search = "%_";
  EXPECT_EQ(Nicknames(filter), std::vector<std::string>{"a%_b"});
  filter.Search = "\\";
  EXPECT_EQ(Nicknames(filter), std::vector<std::string>{"a\\b"});
  filter.Search = "ob";
  EXPECT_EQ(Nicknames(filter), (std::vector<std::string>{"Bob", "ROBERT"}));
  // One letter also finds GUID texts holding it (player 11 is ...00b).
  players.UpsertAsync(GuidText(11), std::string("zzz"), std::nullopt);
  filter.Search = "B";
  // The player without a nickname stays out, since its GUID text ends in 7 and holds no b.
  EXPECT_EQ(Nicknames(filter),
            (std::vector<std::string>{"a%_b", "axxb", "a%xb", "a\\b", "Bob", "ROBERT", "zzz"}));
}

TEST_F(GamePlayerRepositoryTest, SortsByEachKeyAndDirection) {
  Seed({std::string("banana"), std::nullopt, std::string("Apple"), std::string("cherry")});
  players.UpsertAsync(GuidText(1), std::nullopt, std::nullopt);  // banana joins again, last
  GamePlayerFilter filter;
  filter.Sort = GamePlayerSort::Nickname;
  filter.Direction = SortDirection::Ascending;
  // SQLite sorts NULL below every text, so it comes first ascending and last descending.
  EXPECT_EQ(Nicknames(filter), (std::vector<std::string>{"<null>", "Apple", "banana", "cherry"}));
  filter.Direction = SortDirection::Descending;
  EXPECT_EQ(Nicknames(filter), (std::vector<std::string>{"cherry", "banana", "Apple", "<null>"}));
  filter.Direction = static_cast<SortDirection>(7);  // anything else is ascending
  EXPECT_EQ(Nicknames(filter).front(), "<null>");

  filter.Sort = GamePlayerSort::JoinCount;
  filter.Direction = SortDirection::Descending;
  // Only the front is checked: banana has two joins and the other three tie at one.
  EXPECT_EQ(Nicknames(filter).front(), "banana");
  filter.Sort = GamePlayerSort::FirstSeenAt;
  filter.Direction = SortDirection::Ascending;
  EXPECT_EQ(Nicknames(filter), (std::vector<std::string>{"banana", "<null>", "Apple", "cherry"}));
  filter.Sort = GamePlayerSort::LastJoinedAt;
  filter.Direction = SortDirection::Descending;
  EXPECT_EQ(Nicknames(filter), (std::vector<std::string>{"banana", "cherry", "Apple", "<null>"}));
  filter.Sort = static_cast<GamePlayerSort>(42);  // unknown keys sort by LastJoinedAt
  EXPECT_EQ(Nicknames(filter), (std::vector<std::string>{"banana", "cherry", "Apple", "<null>"}));
}

TEST_F(GamePlayerRepositoryTest, FiltersByActivityAndGuidListAndPages) {
  Seed({std::string("p1"), std::string("p2"), std::string("p3"), std::string("p4")});
  auto third = players.GetByUserGuidAsync(GuidText(3));
  GamePlayerFilter filter;
  filter.Direction = SortDirection::Ascending;
  filter.ActiveSince = third->LastJoinedAt;  // at or after
  EXPECT_EQ(Nicknames(filter), (std::vector<std::string>{"p3", "p4"}));
  // One tick past p3's join time is enough to drop p3, while p4 joined a full second later.
  filter.ActiveSince = third->LastJoinedAt + DbTicks{1};
  EXPECT_EQ(Nicknames(filter), std::vector<std::string>{"p4"});

  filter.ActiveSince.reset();
  filter.UserGuidsJson = GuidListContext::Serialize({GuidText(2), GuidText(4), GuidText(99)});
  EXPECT_EQ(Nicknames(filter), (std::vector<std::string>{"p2", "p4"}));
  // An empty list matches nobody, unlike an absent one, which turns the filter off.
  filter.UserGuidsJson = "[]";
  EXPECT_TRUE(Nicknames(filter).empty());
  filter.UserGuidsJson = "not json";
  EXPECT_THROW(Nicknames(filter), SQLite::Exception);

  filter.UserGuidsJson.reset();
  // Offset 1 skips p1 and limit 2 stops before p4. An offset past the end gives an empty page, not
  // an error.
  EXPECT_EQ(Nicknames(filter, 1, 2), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_TRUE(Nicknames(filter, 10, 2).empty());
}

}  // namespace
}  // namespace web::db
