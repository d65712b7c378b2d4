/*
 * Sends texts with quotes, LIKE wildcards, NUL bytes, invalid UTF-8 and great length through the
 * repositories and checks that they come back unchanged. Each test walks the same list and joins
 * the index to the value where it needs a unique key. The repositories' own reads are checked for
 * each value, and chosen rows are read again through db.Cli as hex. Searches are compared with a
 * plain substring search done in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "TestDatabase.h"
#include "web/db/BannedPlayerRepository.h"
#include "web/db/GamePlayerRepository.h"
#include "web/db/GuidListContext.h"
#include "web/db/PermissionRepository.h"
#include "web/db/SettingsRepository.h"
#include "web/db/UserRepository.h"
#include "web/db/WhitelistedPlayerRepository.h"

namespace web::db {
namespace {

using namespace std::string_literals;

// Texts that break naive SQL, LIKE patterns, C strings, JSON or UTF-8.
std::vector<std::string> HostileValues() {
  // Tests pick entries by index, so new ones belong at the end: 9 to 11 hold a NUL and 12 is not
  // UTF-8. The s suffix keeps what follows a NUL, where a plain literal turned into a std::string
  // would stop.
  return {
      "O'Brien",
      "'; DROP TABLE Users; --",
      "\"double\" \\\" quotes",
      "100%",
      "%",
      "_",
      "a_b",
      "back\\slash",
      "\\%\\_",
      "nul\0inside"s,
      "\0"s,
      "ends with nul\0"s,
      "\xff\xfe not utf-8 \xc3",
      "\xc3(",
      "tab\tnew\nline\r\x01\x1f",
      "[\"json\",\"array\"]",
      "@Search",
      "Ünïcödé ✓",
      std::string(100'000, 'x') + "%_\\",
  };
}

std::string Hex(const std::string& s) {
  std::string out;
  // The unsigned char matters where char is signed: byte 0xFF would otherwise be formatted as a
  // negative number. Capital digits match what SQLite's hex() returns.
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

std::string AsciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    // SQLite's built-in LIKE ignores case for ASCII letters only, so the expected results must
    // fold A to Z and leave the bytes of Ü as they are.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return s;
}

class HostileValueTest : public ::testing::Test {
 protected:
  testing::TestDatabase db;
  UnitOfWork uow{db.Settings()};
  std::vector<std::string> values = HostileValues();
};

TEST_F(HostileValueTest, UserAndPermissionTextsRoundTrip) {
  UserRepository users(uow);
  PermissionRepository permissions(uow);
  std::vector<std::string> subjects;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    auto subject = v + std::to_string(i);
    subjects.push_back(subject);
    auto id = i % 2 ? users.InsertAsync(subject, v, v, false)
                    : users.InsertPlaceholderAsync(subject, v, v);
    auto user = users.GetBySubjectIdAsync(subject);
    ASSERT_TRUE(user) << Hex(v);
    EXPECT_EQ(user->Id, id);
    EXPECT_EQ(user->Username, v);
    EXPECT_EQ(user->AvatarUrl, v);
    users.UpdateLoginAsync(subject, v + "!", v + "?");
    EXPECT_EQ(users.GetByIdAsync(id)->Username, v + "!");
    EXPECT_EQ(users.GetByIdAsync(id)->AvatarUrl, v + "?");

    // The value is given twice but must be stored once, which is why three names are expected
    // after the next call.
    permissions.SetPermissionsAsync(id, {v, "users.manage", v});
    permissions.AddPermissionAsync(id, v + "|x");
    auto names = permissions.GetPermissionsAsync(id);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{v, v + "|x", "users.manage"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << Hex(v);
    // Indexing adds an empty list if the user is absent, so a missing group shows up as a failed
    // comparison.
    auto grouped = permissions.GetAllPermissionsGroupedAsync()[id];
    std::sort(grouped.begin(), grouped.end());
    EXPECT_EQ(grouped, expected) << Hex(v);
  }
  // Entry 9 has its NUL in the middle, so this shows that the bytes behind it reached the file.
  EXPECT_EQ(
      db.Cli("SELECT hex(Username) FROM Users WHERE hex(SubjectId) = '" + Hex(subjects[9]) + "'"),
      Hex(values[9] + "!"));
  EXPECT_EQ(users.GetAllAsync().size(), values.size());
  EXPECT_EQ(users.GetAdminSubjectIdsAsync(subjects).size(), values.size());
  // A lookup that stopped at the NUL would wrongly find the first user here.
  EXPECT_TRUE(users.GetAdminSubjectIdsAsync({subjects[0] + "\0"s}).empty());
  EXPECT_EQ(db.Cli("PRAGMA integrity_check"), "ok");
}

TEST_F(HostileValueTest, PlayerTextsRoundTripAndSearchesAreLiteral) {
  GamePlayerRepository players(uow);
  std::vector<std::string> guids;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    auto guid = "g" + std::to_string(i) + v;
    guids.push_back(guid);
    players.RegisterSeenAsync(guid, v, v);
    players.UpsertAsync(guid, std::nullopt, std::nullopt);
    auto player = players.GetByUserGuidAsync(guid);
    ASSERT_TRUE(player) << Hex(v);
    EXPECT_EQ(player->Nickname, v);
    EXPECT_EQ(player->AvatarUrl, v);
    EXPECT_EQ(player->JoinCount, 1);
  }
  // This nickname has no wildcard characters, so a percent sign taken as a wildcard would find it.
  players.UpsertAsync("plain", "a plain nickname"s, std::nullopt);
  EXPECT_EQ(db.Cli("SELECT hex(Nickname) FROM GamePlayers WHERE hex(UserGuid) = '" +
                   Hex(guids[12]) + "'"),
            Hex(values[12]));

  for (const auto& v : values) {
    GamePlayerFilter filter;
    filter.Search = v;
    std::set<std::string> found;
    for (const auto& p : players.GetFilteredAsync(filter, 0, 200)) found.insert(p.UserGuid);
    std::set<std::string> expected;
    auto needle = AsciiLower(v);
    // An empty filter returns all the players, which fit well within the limit of 200. Searching
    // for % should give players 3, 4, 8 and 18, whose texts contain it.
    for (const auto& p : players.GetFilteredAsync({}, 0, 200)) {
      if (AsciiLower(p.Nickname.value_or("")).find(needle) != std::string::npos ||
          AsciiLower(p.UserGuid).find(needle) != std::string::npos) {
        expected.insert(p.UserGuid);
      }
    }
    // Comparing inside EXPECT_TRUE keeps the 100,000-character texts out of a failure message.
    EXPECT_TRUE(found == expected) << Hex(v.substr(0, 40));
    // Each value at least finds its own player, so two equally empty sets cannot pass.
    EXPECT_FALSE(found.empty());
  }

  // Texts without a NUL travel in the JSON list; one with a NUL is refused
  // rather than matching the shorter text SQLite would read.
  GamePlayerFilter byList;
  auto parts = GuidListContext::Partition(guids);
  // The three are entries 9 to 11.
  EXPECT_EQ(parts.exact.size(), 3u);
  byList.UserGuidsJson = GuidListContext::Serialize(parts.listed);
  EXPECT_EQ(players.GetFilteredAsync(byList, 0, 200).size(), parts.listed.size());
  EXPECT_THROW(GuidListContext::Serialize(guids), std::invalid_argument);
}

TEST_F(HostileValueTest, AccessListAndSettingTextsRoundTrip) {
  BannedPlayerRepository bans(uow);
  WhitelistedPlayerRepository whitelist(uow);
  SettingsRepository settings(uow);
  std::vector<std::string> guids;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    auto guid = v + std::to_string(i);
    guids.push_back(guid);
    EXPECT_TRUE(bans.BanAsync(guid, std::nullopt, v, std::nullopt));
    EXPECT_TRUE(bans.IsBannedAsync(guid)) << Hex(v);
    EXPECT_TRUE(whitelist.AddAsync(guid, std::nullopt, v));
    // A second add reports false and does not throw.
    EXPECT_FALSE(whitelist.AddAsync(guid, std::nullopt, v));
    EXPECT_TRUE(whitelist.IsWhitelistedAsync(guid)) << Hex(v);
    settings.SetAsync(v, v);
    EXPECT_EQ(settings.GetAsync(v), v) << Hex(v);
  }
  std::set<std::string> all(guids.begin(), guids.end());
  EXPECT_TRUE(bans.GetActiveGuidsAsync(guids) == all);
  EXPECT_TRUE(whitelist.GetGuidsAsync(guids) == all);
  EXPECT_TRUE(bans.GetAllActiveGuidsAsync() == all);
  // A NUL-bearing text does not find the row of its prefix.
  EXPECT_TRUE(whitelist.GetGuidsAsync({"O'Brien0\0tail"s}).empty());
  // Entry 10 is a single NUL, so the stored reason must read 00 and not be empty.
  EXPECT_EQ(db.Cli("SELECT hex(Reason) FROM BannedPlayers WHERE hex(UserGuid) = '" +
                   Hex(guids[10]) + "'"),
            Hex(values[10]));
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM Settings"), std::to_string(values.size()));
  // A count of one for each table shows that the DROP TABLE text was stored and not run.
  for (const char* table : {"Users", "GamePlayers", "BannedPlayers", "WhitelistedPlayers",
                            "Settings", "UserPermissions", "SchemaVersions"}) {
    EXPECT_EQ(db.Cli(fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name = '{}'", table)),
              "1");
  }
}

}  // namespace
}  // namespace web::db
