// A server started on a database that a newer version of it has migrated.

#include <gtest/gtest.h>
#include <signal.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ProgramTestSupport.h"
#include "platform/host/Host.h"

namespace program_e2e {
namespace {

using e2e::ServerFolder;
using e2e::ServerProcess;

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

int JournalRows(const std::filesystem::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT COUNT(*) FROM SchemaVersions").getInt();
}

// Sent: a database whose journal lists a script this server does not have, as after an
// upgrade and a return to the older executable. Used to happen: the server started and served
// a schema it does not know, without a word; later, it refused, but only after "Running server
// on port ...", and said why twice. Must happen: it refuses to start with the host's failure
// exit, naming the unknown script and the way back once, before anything says it runs, and
// leaves the database as it was.
TEST(ProgramE2e, AServerRefusesADatabaseMigratedByANewerVersion) {
  ServerFolder folder;
  const auto port = e2e::FreePort();
  folder.WriteConfig(ServerFolder::DefaultConfig(port));
  const auto database = folder.Root() / "data" / "web.db";
  {
    ServerProcess first(folder);
    ASSERT_TRUE(first.WaitForOutput("Web server started on")) << first.Output();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.WaitForExit(kStopWait), 0) << first.Output();
  }
  const std::string newer = "Quorvin.Relay.Web.Migrations.008_AddNotesToSettings.sql";
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db,
                             "INSERT INTO SchemaVersions (ScriptName, Applied) VALUES (?, "
                             "'2030-01-02 03:04:05')");
    insert.bind(1, newer);
    insert.exec();
  }
  const int rows = JournalRows(database);
  const std::string before = FileBytes(database);

  ServerProcess older(folder);
  const auto code = older.WaitForExit(e2e::kStartWait);
  ASSERT_TRUE(code.has_value()) << older.Output();
  EXPECT_EQ(*code, platform::host::kHostFailureExitCode) << older.Output();
  const std::string output = older.Output();
  EXPECT_NE(output.find("Database migration failed"), std::string::npos) << output;
  EXPECT_NE(output.find("lists " + newer + ", which this version does not know"), std::string::npos)
      << output;
  EXPECT_NE(output.find("restore the backup of data/ taken before the upgrade (README, \"Going "
                        "back\")"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Executing database script"), std::string::npos) << output;
  EXPECT_EQ(output.find("Web server started on"), std::string::npos) << output;
  // Nothing claims to run, and the refusal is said once.
  EXPECT_EQ(output.find("Running server on port"), std::string::npos) << output;
  EXPECT_EQ(output.find("relay server..."), std::string::npos) << output;
  EXPECT_EQ(Occurrences(output, "which this version does not know"), 1u) << output;
  EXPECT_EQ(JournalRows(database), rows);
  EXPECT_TRUE(FileBytes(database) == before) << "the database file changed";
}

}  // namespace
}  // namespace program_e2e
