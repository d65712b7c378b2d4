/*
 * Brings a SQLite database up to date by running the scripts its journal table lacks.
 * RunMigrations opens the connection and hands it to a runner, whose Upgrade sorts the scripts,
 * compares them with the journal and passes each pending one to Apply. The journal is read once up
 * front and checked again inside each script's write transaction, so two processes starting
 * together do not run a script twice. An error passes through Upgrade to RunMigrations, which
 * wraps it.
 */
#include "web/db/MigrationRunner.h"

#include <algorithm>
#include <exception>

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "web/db/Connection.h"
#include "web/db/ConnectionString.h"
#include "web/db/DbTime.h"
#include "web/db/EmbeddedMigrations.h"

namespace web::db {
namespace {

constexpr const char* kCreateJournal =
    "CREATE TABLE IF NOT EXISTS SchemaVersions (\r\n"
    "    SchemaVersionID INTEGER CONSTRAINT PK_SchemaVersions_Id PRIMARY KEY AUTOINCREMENT NOT "
    "NULL,\r\n"
    "    ScriptName TEXT NOT NULL,\r\n"
    "    Applied DATETIME NOT NULL\r\n"
    ")";
constexpr const char* kJournalExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'SchemaVersions')";
constexpr const char* kSelectApplied =
    "SELECT ScriptName FROM SchemaVersions ORDER BY SchemaVersionID";
constexpr const char* kIsApplied =
    "SELECT EXISTS(SELECT 1 FROM SchemaVersions WHERE ScriptName = @ScriptName)";
constexpr const char* kInsertJournal =
    "INSERT INTO SchemaVersions (ScriptName, Applied) VALUES (@ScriptName, @Applied)";

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace

// The base class is initialized before names_, so JoinNames reads the list before the move empties
// it.
UnknownMigrationsError::UnknownMigrationsError(std::vector<std::string> names)
    : std::runtime_error(
          "The database was migrated by a newer version of the server: its journal "
          "\"SchemaVersions\" lists " +
          JoinNames(names) +
          ", which this version does not know. Start the newer version again, or restore the "
          "backup of data/ taken before the upgrade (README, \"Going back\")."),
      names_(std::move(names)) {}

// The journal stores these full names. Changing the prefix or the suffix would make the rows
// already written look unknown, and Upgrade would refuse the database.
std::vector<MigrationScript> EmbeddedMigrationScripts() {
  std::vector<MigrationScript> scripts;
  for (const auto& embedded : EmbeddedMigrations()) {
    scripts.push_back(
        {std::string(kMigrationResourcePrefix) + embedded.name + ".sql", embedded.sql});
  }
  return scripts;
}

// The connection and the clock are held by reference and must outlive the runner.
MigrationRunner::MigrationRunner(SQLite::Database& connection, platform::logging::Logger logger,
                                 const platform::host::IClock& clock)
    : connection_(connection), logger_(std::move(logger)), clock_(clock) {}

bool MigrationRunner::JournalExists() {
  SQLite::Statement query(connection_, kJournalExists);
  return query.executeStep() && query.getColumn(0).getInt() != 0;
}

std::vector<std::string> MigrationRunner::AppliedNames() {
  std::vector<std::string> names;
  // Without the table the select below could not be prepared, so a missing journal counts as
  // nothing applied.
  if (!JournalExists()) return names;
  SQLite::Statement query(connection_, kSelectApplied);
  while (query.executeStep()) names.push_back(query.getColumn(0).getString());
  return names;
}

bool MigrationRunner::IsApplied(const std::string& name) {
  SQLite::Statement query(connection_, kIsApplied);
  query.bind("@ScriptName", name);
  return query.executeStep() && query.getColumn(0).getInt() != 0;
}

// Needs a connection with no transaction open, and a script that does not begin or commit one
// itself: its changes and its journal row must reach the same COMMIT.
void MigrationRunner::Apply(const MigrationScript& script) {
  // IMMEDIATE takes the write lock before the journal is checked, so no other connection can apply
  // the script between the check and the commit.
  connection_.exec("BEGIN IMMEDIATE;");
  try {
    connection_.exec(kCreateJournal);
    // Another process may have applied it since the journal was read.
    if (IsApplied(script.name)) {
      connection_.exec("COMMIT;");
      return;
    }
    logger_.Information("Executing database script {ScriptName}", script.name);
    connection_.exec(script.sql);
    SQLite::Statement insert(connection_, kInsertJournal);
    insert.bind("@ScriptName", script.name);
    insert.bind("@Applied", FormatLocalDbTime(clock_.UtcNow()));
    insert.exec();
    connection_.exec("COMMIT;");
  } catch (...) {
    // Some errors make SQLite roll back by itself, which turns autocommit on again and leaves
    // nothing to undo. tryExec returns an error code instead of throwing, so the first error is
    // the one rethrown.
    if (sqlite3_get_autocommit(connection_.getHandle()) == 0) connection_.tryExec("ROLLBACK;");
    throw;
  }
}

std::vector<std::string> MigrationRunner::Upgrade(std::vector<MigrationScript> scripts) {
  // Names compare character by character, so numbers in them need equal width: "10" would sort
  // before "2".
  std::sort(scripts.begin(), scripts.end(),
            [](const MigrationScript& a, const MigrationScript& b) { return a.name < b.name; });
  auto applied = AppliedNames();
  std::vector<std::string> unknown;
  for (const auto& name : applied) {
    const bool known = std::any_of(scripts.begin(), scripts.end(),
                                   [&](const MigrationScript& s) { return s.name == name; });
    if (!known && std::find(unknown.begin(), unknown.end(), name) == unknown.end())
      unknown.push_back(name);
  }
  if (!unknown.empty()) throw UnknownMigrationsError(std::move(unknown));
  // These point into scripts, which must not be resized or reordered from here on.
  std::vector<const MigrationScript*> pending;
  for (const auto& script : scripts) {
    if (std::find(applied.begin(), applied.end(), script.name) == applied.end())
      pending.push_back(&script);
  }
  std::vector<std::string> ran;
  if (pending.empty()) {
    // Reached only with an empty script list, since without a journal every script is pending.
    if (!JournalExists()) connection_.exec(kCreateJournal);
    logger_.Information("No new database scripts need to be executed");
    return ran;
  }
  logger_.Information("Upgrading database: {ScriptCount} scripts to execute", pending.size());
  for (const MigrationScript* script : pending) {
    try {
      Apply(*script);
    } catch (const std::exception& e) {
      logger_.Error(e,
                    "Database script {ScriptName} failed; the database is left as it was before it",
                    script->name);
      // Scripts committed earlier stay: if the second of three fails, the first remains journaled
      // and the next run resumes at the second.
      throw;
    }
    ran.push_back(script->name);
  }
  logger_.Information("Database upgrade successful");
  return ran;
}

void RunMigrations(std::string_view connectionString, const std::filesystem::path& executableFolder,
                   const platform::logging::Logger& logger,
                   const std::vector<MigrationScript>& scripts) {
  try {
    std::filesystem::create_directories(executableFolder / "data");
    auto connection = OpenConnection(ParseConnectionString(connectionString));
    // Before any request: its close may flush.
    CheckpointOnClose(*connection);
    MigrationRunner runner(*connection, logger);
    runner.Upgrade(scripts);
  } catch (const std::exception& e) {
    logger.Error(e, "Database migration failed");
    // Nests the exception now being handled, so this call has to stay inside the handler.
    std::throw_with_nested(MigrationFailedError());
  }
  logger.Information("Database migrations completed");
}

}  // namespace web::db
