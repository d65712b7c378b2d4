#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "platform/host/Clock.h"
#include "platform/host/HostedService.h"
#include "platform/logging/Logger.h"

namespace web::db {

// One numbered script under its journal name.
struct MigrationScript {
  std::string name;
  std::string sql;
};

// Journal names of the embedded scripts are this prefix, the file name and ".sql".
inline constexpr std::string_view kMigrationResourcePrefix = "Quorvin.Relay.Web.Migrations.";

// The scripts compiled into the executable, under their journal names.
std::vector<MigrationScript> EmbeddedMigrationScripts();

// Thrown by RunMigrations, with the runner's own error nested inside it; the
// cause is logged already.
class MigrationFailedError : public platform::host::ReportedStartFailure {
 public:
  MigrationFailedError() : platform::host::ReportedStartFailure("Database migration failed") {}
};

// The journal lists scripts this server does not have: a newer server migrated
// the database, and this one would serve it without knowing its schema.
class UnknownMigrationsError : public std::runtime_error {
 public:
  explicit UnknownMigrationsError(std::vector<std::string> names);
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// Applies, in name order, the scripts the journal table "SchemaVersions" does
// not list yet. Each script and its journal row are one transaction, so a
// script that fails leaves the database as it was before it; the scripts after
// it are not run, and the error is thrown. A journal that lists a script missing
// from `scripts` is refused with UnknownMigrationsError before anything is written.
class MigrationRunner {
 public:
  MigrationRunner(SQLite::Database& connection, platform::logging::Logger logger,
                  const platform::host::IClock& clock = platform::host::SystemClock());

  // Returns the names of the scripts it ran.
  std::vector<std::string> Upgrade(std::vector<MigrationScript> scripts);

 private:
  bool JournalExists();
  std::vector<std::string> AppliedNames();
  bool IsApplied(const std::string& name);
  void Apply(const MigrationScript& script);

  SQLite::Database& connection_;
  platform::logging::Logger logger_;
  const platform::host::IClock& clock_;
};

// Start-up migration: creates "data" in `executableFolder`, opens the database
// named by `connectionString` and brings it up to date. On failure logs
// "Database migration failed" at Error level with the cause and throws
// MigrationFailedError with the cause nested; on success logs
// "Database migrations completed".
void RunMigrations(std::string_view connectionString, const std::filesystem::path& executableFolder,
                   const platform::logging::Logger& logger,
                   const std::vector<MigrationScript>& scripts = EmbeddedMigrationScripts());

}  // namespace web::db
