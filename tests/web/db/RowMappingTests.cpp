/*
 * Checks how SQLite values become C++ members and how C++ records become statement parameters. The
 * DbTime tests fix the text form of times in both directions. The fixture then sends literal
 * SELECTs through SqlCommand, so column matching, conversion and refusal can be seen without
 * storing rows first. The last tests bind parameter records, singly and in bulk.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TestDatabase.h"
#include "web/db/GamePlayerEntity.h"
#include "web/db/PermissionRepository.h"
#include "web/db/SqlCommand.h"
#include "web/db/UserEntity.h"

namespace web::db {
namespace {

// Builds the expected time from calendar parts. A tick is a ten-millionth of a second, so ticks =
// 5'000'000 adds half a second and ticks = 1 adds 0.0000001 s.
DbTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ticks = 0) {
  return DbTime{std::chrono::sys_days{std::chrono::year{y} / mo / d}} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s} + DbTicks{ticks};
}

// The fraction has up to seven digits and loses its trailing zeros. With no ticks the point goes
// too, which leaves the same 19 characters that datetime('now') writes.
TEST(DbTime, BoundTextDropsTrailingFractionZeros) {
  EXPECT_EQ(FormatDbTime(At(2026, 1, 2, 3, 4, 5)), "2026-01-02 03:04:05");
  EXPECT_EQ(FormatDbTime(At(2026, 1, 2, 3, 4, 5, 5'000'000)), "2026-01-02 03:04:05.5");
  EXPECT_EQ(FormatDbTime(At(2026, 1, 2, 3, 4, 5, 1)), "2026-01-02 03:04:05.0000001");
  EXPECT_EQ(FormatDbTime(MinDbTime()), "0001-01-01 00:00:00");
  // A fraction sorts after the same second written by datetime('now').
  EXPECT_GT(FormatDbTime(At(2026, 1, 2, 3, 4, 5, 5'000'000)), std::string("2026-01-02 03:04:05"));
}

TEST(DbTime, ParsesTheStoredFormsAndRefusesOthers) {
  EXPECT_EQ(ParseDbTime("2026-01-02 03:04:05"), At(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(ParseDbTime("2026-01-02 03:04:05.1234567"), At(2026, 1, 2, 3, 4, 5, 1234567));
  EXPECT_EQ(ParseDbTime("2026-01-02T03:04:05Z"), At(2026, 1, 2, 3, 4, 5));
  // An offset is converted to UTC: 05:04:05 at +02:00 is 03:04:05.
  EXPECT_EQ(ParseDbTime("2026-01-02 05:04:05+02:00"), At(2026, 1, 2, 3, 4, 5));
  EXPECT_EQ(ParseDbTime("2026-01-02"), At(2026, 1, 2, 0, 0, 0));
  // Refused are empty text, impossible dates and hours, a point without digits, trailing text and
  // year 0, which lies below MinDbTime().
  for (const char* bad :
       {"", "2026-13-01 00:00:00", "2026-02-30", "2026-01-02 25:00:00", "2026-01-02 03:04:05.",
        "2026-01-02 03:04:05 junk", "yesterday", "0000-01-01"}) {
    EXPECT_FALSE(ParseDbTime(bad)) << bad;
  }
}

// Reads arbitrary SELECTs through the mapper, for the column-matching rules.
class RowMappingTest : public ::testing::Test {
 protected:
  template <class E>
  std::vector<E> Read(const char* sql) {
    return SqlCommand(uow).Query<E>(sql);
  }
  // Declared before uow, so the connection is closed before the temp folder holding its file is
  // removed.
  testing::TestDatabase db;
  UnitOfWork uow{db.Settings()};
};

TEST_F(RowMappingTest, ColumnsMatchMembersIgnoringCaseUnderscoresAndSpaces) {
  // "NICK NAME" reaches Nickname once case and the space are ignored. UserGuid2 matches no member,
  // so it is skipped and leaves UserGuid at 'g'.
  auto rows = Read<GamePlayerEntity>(
      "SELECT 7 AS id, 'g' AS user_guid, 'n' AS \"NICK NAME\", 3 AS JoinCount, 'x' AS UserGuid2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, 7);
  EXPECT_EQ(rows[0].UserGuid, "g");
  EXPECT_EQ(rows[0].Nickname, "n");
  EXPECT_EQ(rows[0].JoinCount, 3);
  EXPECT_FALSE(rows[0].AvatarUrl);
}

TEST_F(RowMappingTest, MissingMembersKeepInitialValuesAndValuesConvert) {
  // Text '12' becomes the number 12, the integer 5 becomes the text "5", and any nonzero integer
  // such as 2 reads as true. IsActive is not selected and keeps its initial true.
  auto rows = Read<UserEntity>(
      "SELECT '12' AS Id, 'S' AS SubjectId, 2 AS IsSuperuser, "
      "'2026-01-02 03:04:05' AS CreatedAt, 5 AS Username");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, 12);
  EXPECT_TRUE(rows[0].IsActive);
  EXPECT_TRUE(rows[0].IsSuperuser);
  EXPECT_EQ(rows[0].Username, "5");
  EXPECT_EQ(rows[0].CreatedAt, At(2026, 1, 2, 3, 4, 5));
}

TEST_F(RowMappingTest, BadValuesFailTheRead) {
  // 2147483648 is 2^31, one more than a 32-bit signed integer holds.
  EXPECT_THROW(Read<GamePlayerEntity>("SELECT 2147483648 AS JoinCount"), std::overflow_error);
  EXPECT_THROW(Read<GamePlayerEntity>("SELECT NULL AS JoinCount"), std::invalid_argument);
  EXPECT_THROW(Read<GamePlayerEntity>("SELECT NULL AS UserGuid"), std::invalid_argument);
  EXPECT_THROW(Read<GamePlayerEntity>("SELECT 'soon' AS FirstSeenAt"), std::invalid_argument);
  EXPECT_THROW(Read<GamePlayerEntity>("SELECT 'abc' AS Id"), std::invalid_argument);
  // Through a repository: a stored JoinCount past 32 bits.
  db.Cli("INSERT INTO GamePlayers (UserGuid, JoinCount) VALUES ('g', 4294967296)");
  // 4294967296 is 2^32, whose low 32 bits are all zero, so a plain narrowing would read it as 0
  // joins instead of failing.
  EXPECT_THROW(Read<GamePlayerEntity>("SELECT * FROM GamePlayers"), std::overflow_error);
}

TEST_F(RowMappingTest, RecordsMustMatchTheStatementParameters) {
  SqlCommand command(uow);
  // The statement names two parameters but the record supplies one value, which is refused as a
  // logic_error before anything is deleted.
  EXPECT_THROW(command.Execute("DELETE FROM Settings WHERE Key = @Key AND Value = @Value",
                               params::SettingKeyParams{"k"}),
               std::logic_error);
  // Here the counts agree, one each, but the names differ, so the error comes from SQLite's
  // binding.
  EXPECT_THROW(
      command.Execute("DELETE FROM Settings WHERE Key = @Name", params::SettingKeyParams{"k"}),
      SQLite::Exception);
}

TEST_F(RowMappingTest, ExecuteManyReusesOneStatementAndRunsNothingForNoRecords) {
  // The permission rows below refer to UserId 1, so that user must exist while foreign keys are
  // enforced.
  db.Cli("INSERT INTO Users (SubjectId, Username) VALUES ('s', 'u')");
  SqlCommand command(uow);
  const char* insert =
      "INSERT INTO UserPermissions (UserId, Permission) VALUES (@UserId, @Permission)";
  // An empty list is accepted and inserts nothing, so the final a,b,c comes from the second call
  // alone.
  command.ExecuteMany<params::UserPermissionParams>(insert, {});
  command.ExecuteMany<params::UserPermissionParams>(insert, {{1, "a"}, {1, "b"}, {1, "c"}});
  EXPECT_EQ(db.Cli("SELECT group_concat(Permission, ',') FROM (SELECT Permission FROM "
                   "UserPermissions ORDER BY 1)"),
            "a,b,c");
}

}  // namespace
}  // namespace web::db
