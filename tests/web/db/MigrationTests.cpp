/*
 * Checks the database upgrade from several starting points: a fresh file, one that stopped at
 * script 006, one fully up to date, and ones where a script fails. MigrationRunner::Upgrade works
 * on an open connection and returns the names of the scripts it ran, while RunMigrations takes a
 * connection string and folder, logs the outcome and turns failures into MigrationFailedError. The
 * SchemaVersions table is the journal of scripts already applied. Most results are read back with
 * db.Cli, and the last tests check the constraints of the finished schema.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "TestDatabase.h"
#include "platform/logging/CaptureSink.h"
#include "support/ManualClock.h"
#include "web/db/Connection.h"
#include "web/db/DbTime.h"
#include "web/db/MigrationRunner.h"

namespace web::db {
namespace {

using testing::TestDatabase;

const platform::logging::Logger kLogger("WebHostedService");

// The count must not exceed the number of embedded scripts, since resize would then append empty
// ones.
std::vector<MigrationScript> FirstScripts(std::size_t count) {
  auto scripts = EmbeddedMigrationScripts();
  scripts.resize(count);
  return scripts;
}

TEST(Migrations, EmbeddedScriptsCarryTheirJournalNamesInOrder) {
  auto scripts = EmbeddedMigrationScripts();
  std::vector<std::string> names;
  for (const auto& s : scripts) names.push_back(s.name);
  // The journal stores these full names, so a renamed script would no longer agree with the rows
  // in existing databases.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Quorvin.Relay.Web.Migrations.001_CreateUsersTable.sql",
                       "Quorvin.Relay.Web.Migrations.002_CreateGamePlayersTable.sql",
                       "Quorvin.Relay.Web.Migrations.003_AddAvatarUrlToGamePlayers.sql",
                       "Quorvin.Relay.Web.Migrations.004_CreateWhitelistedPlayersTable.sql",
                       "Quorvin.Relay.Web.Migrations.005_CreateBannedPlayersTable.sql",
                       "Quorvin.Relay.Web.Migrations.006_CreateSettingsTable.sql",
                       "Quorvin.Relay.Web.Migrations.007_AddIsSuperuserToUsers.sql",
                   }));
}

TEST(Migrations, FreshDatabaseGetsAllSevenScriptsAndTheSchema) {
  platform::logging::ScopedCapture capture;
  // Passing false leaves the schema to the test; the default gives a database that is already
  // migrated.
  TestDatabase db(false);
  RunMigrations(db.ConnectionString(), db.Folder(), kLogger);

  EXPECT_TRUE(capture->Contains("Database migrations completed"));
  // The sort is on the joined text, not the number, which works while the ids have one digit: "10
  // ..." would come before "2 ...".
  EXPECT_EQ(db.Cli("SELECT SchemaVersionID || ' ' || ScriptName FROM SchemaVersions ORDER BY 1"),
            "1 Quorvin.Relay.Web.Migrations.001_CreateUsersTable.sql\n"
            "2 Quorvin.Relay.Web.Migrations.002_CreateGamePlayersTable.sql\n"
            "3 Quorvin.Relay.Web.Migrations.003_AddAvatarUrlToGamePlayers.sql\n"
            "4 Quorvin.Relay.Web.Migrations.004_CreateWhitelistedPlayersTable.sql\n"
            "5 Quorvin.Relay.Web.Migrations.005_CreateBannedPlayersTable.sql\n"
            "6 Quorvin.Relay.Web.Migrations.006_CreateSettingsTable.sql\n"
            "7 Quorvin.Relay.Web.Migrations.007_AddIsSuperuserToUsers.sql");
  // Applied is the local time in the bound-time form.
  auto applied = db.Cli("SELECT Applied FROM SchemaVersions WHERE SchemaVersionID = 1");
  ASSERT_TRUE(ParseDbTime(applied)) << applied;
  // The date and the time are separated by a blank, not by the T of ISO 8601.
  EXPECT_EQ(applied.find('T'), std::string::npos);

  // The columns added by later scripts come last.
  EXPECT_EQ(db.Cli("SELECT name FROM pragma_table_info('Users') ORDER BY cid DESC LIMIT 1"),
            "IsSuperuser");
  EXPECT_EQ(db.Cli("SELECT name FROM pragma_table_info('GamePlayers') ORDER BY cid DESC LIMIT 1"),
            "AvatarUrl");
  // Indexes that SQLite makes itself are named sqlite_autoindex_..., so the name pattern leaves
  // them out.
  EXPECT_EQ(
      db.Cli(
          "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'IX_%' ORDER BY name"),
      "IX_BannedPlayers_ExpiresAt\nIX_BannedPlayers_UserGuid\nIX_GamePlayers_LastJoinedAt\n"
      "IX_GamePlayers_UserGuid\nIX_UserPermissions_Permission\nIX_Users_SubjectId\n"
      "IX_WhitelistedPlayers_AddedAt\nIX_WhitelistedPlayers_UserGuid");
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM Users"), "0");
}

TEST(Migrations, JournalRecordsTheLocalTimeOfEachScript) {
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  ::tzset();
  TestDatabase db(false);
  auto connection = OpenConnection(db.Settings());
  // This is 05:06:07.5 UTC, since 7500 milliseconds carry into the seconds. In the zone set above
  // it becomes 07:06:07.5.
  auto at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{5} +
            std::chrono::minutes{6} + std::chrono::milliseconds{7500};
  const test_support::ManualClock clock(at);
  MigrationRunner(*connection, kLogger, clock).Upgrade(FirstScripts(1));
  // EXPECT lets the test go on to unset TZ after a mismatch, where ASSERT would return and leave
  // the zone set for later tests in the process.
  EXPECT_EQ(db.Cli("SELECT Applied FROM SchemaVersions"), "2026-03-04 07:06:07.5");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Migrations, DatabaseAt006GetsOnly007WhichPromotesUserOneAndRenewsItsStamp) {
  TestDatabase db(false);
  {
    // The inner scope closes this connection, so the second upgrade starts on a new one as after a
    // restart.
    auto connection = OpenConnection(db.Settings());
    MigrationRunner(*connection, kLogger).Upgrade(FirstScripts(6));
    // The rows get ids 1, 2 and 3 in this order. No SecurityStamp is given, so what is read below
    // comes from the schema.
    connection->exec(
        "INSERT INTO Users (SubjectId, Username) VALUES ('a', 'first'), ('b', 'second');"
        "INSERT INTO Users (SubjectId, Username) VALUES ('c', 'third');");
  }
  auto stampsBefore = db.Cli("SELECT SecurityStamp FROM Users ORDER BY Id");

  auto connection = OpenConnection(db.Settings());
  auto ran = MigrationRunner(*connection, kLogger).Upgrade(EmbeddedMigrationScripts());
  EXPECT_EQ(ran,
            std::vector<std::string>{"Quorvin.Relay.Web.Migrations.007_AddIsSuperuserToUsers.sql"});
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM SchemaVersions"), "7");
  // The inner query fixes the order before group_concat joins the values, so the 1 belongs to user
  // 1.
  EXPECT_EQ(
      db.Cli(
          "SELECT group_concat(IsSuperuser, ',') FROM (SELECT IsSuperuser FROM Users ORDER BY Id)"),
      "1,0,0");
  auto stampsAfter = db.Cli("SELECT SecurityStamp FROM Users ORDER BY Id");
  auto firstLine = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  // This needs a newline in the text, because substr throws when given npos as its start. Three
  // users guarantee one.
  auto rest = [](const std::string& s) { return s.substr(s.find('\n')); };
  EXPECT_NE(firstLine(stampsBefore), firstLine(stampsAfter));
  // Only the promoted user's stamp may change; the other two must keep theirs.
  EXPECT_EQ(rest(stampsBefore), rest(stampsAfter));
  EXPECT_EQ(firstLine(stampsAfter).size(), 32u);
}

TEST(Migrations, SecondRunExecutesNothing) {
  platform::logging::ScopedCapture capture;
  TestDatabase db;
  // The dump holds the schema and all rows, the journal's included, so equal dumps mean that
  // nothing was written.
  auto dump = db.Cli(".dump");
  auto connection = OpenConnection(db.Settings());
  EXPECT_TRUE(MigrationRunner(*connection, kLogger).Upgrade(EmbeddedMigrationScripts()).empty());
  connection.reset();
  // Building the database above may have logged the same messages, so they are dropped to leave
  // only those of the next call.
  capture->Clear();
  RunMigrations(db.ConnectionString(), db.Folder(), kLogger);
  EXPECT_TRUE(capture->Contains("Database migrations completed"));
  EXPECT_FALSE(capture->Contains("Executing database script {ScriptName}"));
  EXPECT_EQ(db.Cli(".dump"), dump);
}

TEST(Migrations, FailingScriptLeavesTheDatabaseExactlyAsItWas) {
  platform::logging::ScopedCapture capture;
  TestDatabase db;
  capture->Clear();
  // This row gives the broken script's UPDATE something to change, so a missing rollback would
  // show in the dump.
  db.Cli("INSERT INTO Settings (Key, Value) VALUES ('k', 'v')");
  auto dump = db.Cli(".dump");
  auto scripts = EmbeddedMigrationScripts();
  // The first three statements succeed and only the last one fails, for want of its table. The new
  // table, its row and the changed setting must all be undone.
  scripts.push_back(
      {"Quorvin.Relay.Web.Migrations.008_Broken.sql",
       "CREATE TABLE Extra (A INTEGER);\r\nINSERT INTO Extra VALUES (1);\r\n"
       "UPDATE Settings SET Value = 'changed';\r\nINSERT INTO Missing VALUES (1);\r\n"});
  try {
    RunMigrations(db.ConnectionString(), db.Folder(), kLogger, scripts);
    FAIL() << "no exception";
  } catch (const MigrationFailedError& e) {
    EXPECT_STREQ(e.what(), "Database migration failed");
    // rethrow_if_nested does nothing when no cause is attached, so the expected throw proves that
    // the original error travels inside.
    EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
  }
  auto failed = capture->WithTemplate("Database migration failed");
  // ASSERT stops here on a wrong count, before failed[0] could read past the end.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, platform::logging::Level::Error);
  EXPECT_TRUE(failed[0].exception.has_value());
  EXPECT_FALSE(capture->Contains("Database migrations completed"));
  EXPECT_EQ(db.Cli(".dump"), dump);
}

TEST(Migrations, FirstScriptFailingOnAFreshFileLeavesNoTableAtAll) {
  TestDatabase db(false);
  std::vector<MigrationScript> scripts{{"Quorvin.Relay.Web.Migrations.001_Broken.sql",
                                        "CREATE TABLE A (X INTEGER); SELECT * FROM Nowhere;"}};
  EXPECT_THROW(RunMigrations(db.ConnectionString(), db.Folder(), kLogger, scripts),
               MigrationFailedError);
  // The count includes the journal table, so not even SchemaVersions may remain after the failure.
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM sqlite_master"), "0");
}

TEST(Migrations, HandMadeSettingsTableStopsAt006AndKeepsTheScriptsBefore) {
  TestDatabase db(false);
  db.Cli("CREATE TABLE Settings (Key TEXT PRIMARY KEY, Value TEXT NOT NULL)");
  // Script 006 collides with the existing Settings table. Scripts 001 to 005 stay in the journal,
  // and 007 is not tried, as the missing IsSuperuser column shows. The second round proves that a
  // new attempt neither repeats the five nor gets past 006.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(RunMigrations(db.ConnectionString(), db.Folder(), kLogger), MigrationFailedError);
    EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM SchemaVersions"), "5");
    EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM pragma_table_info('Users') WHERE name = 'IsSuperuser'"),
              "0");
  }
}

TEST(Migrations, CreatesTheDataFolderAndReportsAnUnreachableFile) {
  testing::TempFolder exe;
  auto file = exe.Path() / "data" / "web.db";
  RunMigrations("Data Source=" + file.string() + ";Foreign Keys=True", exe.Path(), kLogger);
  EXPECT_TRUE(std::filesystem::exists(file));

  testing::TempFolder other;
  // Only the data folder below the given path is created, not the folder named in the connection
  // string, so this file cannot be opened.
  auto unreachable = other.Path() / "missing" / "web.db";
  EXPECT_THROW(RunMigrations("Data Source=" + unreachable.string(), other.Path(), kLogger),
               MigrationFailedError);
  EXPECT_TRUE(std::filesystem::is_directory(other.Path() / "data"));
  // A connection string with a key like Color ends in the same error type as a file that cannot be
  // opened.
  EXPECT_THROW(RunMigrations("Data Source=x;Color=Blue", other.Path(), kLogger),
               MigrationFailedError);
}

TEST(Schema, DeletingAUserCascadesToPermissionsAndClearsReferences) {
  TestDatabase db;
  auto connection = OpenConnection(db.Settings());
  // The literal id 1 holds because the tables start empty. SQLite applies foreign key actions only
  // on connections that have them switched on, so this delete also depends on how OpenConnection
  // sets up the connection.
  connection->exec(
      "INSERT INTO Users (SubjectId, Username) VALUES ('a', 'admin');"
      "INSERT INTO UserPermissions (UserId, Permission) VALUES (1, 'players.manage');"
      "INSERT INTO WhitelistedPlayers (UserGuid, AddedByUserId) VALUES ('p', 1);"
      "INSERT INTO BannedPlayers (UserGuid, BannedByUserId) VALUES ('q', 1);"
      "DELETE FROM Users WHERE Id = 1;");
  EXPECT_EQ(db.Cli("SELECT COUNT(*) FROM UserPermissions"), "0");
  // quote() turns NULL into visible text. Empty output would mean that the row itself was deleted,
  // when only its reference should be cleared.
  EXPECT_EQ(db.Cli("SELECT quote(AddedByUserId) FROM WhitelistedPlayers"), "NULL");
  EXPECT_EQ(db.Cli("SELECT quote(BannedByUserId) FROM BannedPlayers"), "NULL");
}

TEST(Schema, UniqueIndexesRefuseSecondRows) {
  TestDatabase db;
  auto connection = OpenConnection(db.Settings());
  // The same g fits in three tables because each index covers only its own table.
  connection->exec(
      "INSERT INTO Users (SubjectId, Username) VALUES ('a', 'x');"
      "INSERT INTO GamePlayers (UserGuid) VALUES ('g');"
      "INSERT INTO WhitelistedPlayers (UserGuid) VALUES ('g');"
      "INSERT INTO BannedPlayers (UserGuid) VALUES ('g');");
  // The second user has another name, so SubjectId alone causes the refusal.
  for (const char* sql : {"INSERT INTO Users (SubjectId, Username) VALUES ('a', 'y')",
                          "INSERT INTO GamePlayers (UserGuid) VALUES ('g')",
                          "INSERT INTO WhitelistedPlayers (UserGuid) VALUES ('g')",
                          "INSERT INTO BannedPlayers (UserGuid) VALUES ('g')"}) {
    EXPECT_THROW(connection->exec(sql), SQLite::Exception) << sql;
  }
}

}  // namespace
}  // namespace web::db
