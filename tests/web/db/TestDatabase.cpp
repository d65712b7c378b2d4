/*
 * Gives each test its own migrated SQLite file, a clock it can move, and a second view of the data
 * through the sqlite3 command. The clock is a copy of the default VFS with its two time functions
 * replaced. It is shared by the whole process, so each new TestDatabase resets it. Connections
 * opened from Settings() use it, while Cli runs in another process on the real clock.
 */
#include "TestDatabase.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/logging/Logger.h"
#include "web/db/MigrationRunner.h"

namespace web::db::testing {
namespace {

// Set by the SteppedClockVfs constructor, so Instance() must have run before the clock functions
// or Freeze use it.
sqlite3_vfs* g_base = nullptr;

int SteppedTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  const auto& clock = SteppedClockVfs::Instance();
  int rc = SQLITE_OK;
  if (const auto frozen = clock.FrozenAtMs(); frozen != 0) {
    *out = frozen;
  } else {
    rc = g_base->xCurrentTimeInt64(g_base, out);
  }
  *out += clock.OffsetMs();
  return rc;
}

// SQLite's older clock call wants days as a double, so the milliseconds are divided by the
// 86400000 in a day.
int SteppedTime(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  int rc = SteppedTimeInt64(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return rc;
}

// Single quotes cannot be escaped inside a single-quoted shell word, so each one closes the word,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

SteppedClockVfs& SteppedClockVfs::Instance() {
  static SteppedClockVfs instance;
  return instance;
}

SteppedClockVfs::SteppedClockVfs() {
  // Static because SQLite keeps the pointer after registration.
  static sqlite3_vfs vfs;
  g_base = sqlite3_vfs_find(nullptr);
  vfs = *g_base;
  vfs.zName = kName;
  vfs.pNext = nullptr;
  vfs.xCurrentTime = SteppedTime;
  vfs.xCurrentTimeInt64 = SteppedTimeInt64;
  if (vfs.iVersion < 2) throw std::runtime_error("Default VFS lacks xCurrentTimeInt64");
  // The 0 keeps the default VFS as the default, so only connections that ask for kName get the
  // stepped clock.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
    throw std::runtime_error("VFS registration failed");
}

void SteppedClockVfs::Freeze() {
  sqlite3_int64 now = 0;
  if (g_base->xCurrentTimeInt64(g_base, &now) != SQLITE_OK)
    throw std::runtime_error("The default VFS has no clock");
  frozenAtMs_ = now;
}

TestDatabase::TestDatabase(bool migrate) : file_(folder_.Path() / "data" / "web.db") {
  std::filesystem::create_directories(file_.parent_path());
  SteppedClockVfs::Instance().Reset();
  if (migrate) {
    // ConnectionString() does not name the VFS; only Settings() adds it.
    RunMigrations(ConnectionString(), folder_.Path(), platform::logging::Logger("test"));
  }
}

std::string TestDatabase::ConnectionString() const {
  return "Data Source=" + file_.string() + ";Foreign Keys=True";
}

ConnectionSettings TestDatabase::Settings() const {
  auto settings = ParseConnectionString(ConnectionString());
  settings.vfs = SteppedClockVfs::kName;
  // The VFS must be registered before a connection can open by its name.
  SteppedClockVfs::Instance();
  return settings;
}

std::string TestDatabase::Cli(const std::string& sql) const {
  // Error output is merged into the result so that the exception below can quote it.
  std::string command =
      "sqlite3 -batch " + ShellQuote(file_.string()) + " " + ShellQuote(sql) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string output;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("sqlite3 failed: " + output);
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

}  // namespace web::db::testing
