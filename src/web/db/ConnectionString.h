#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace web::db {

enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly };

// How to reach the database file: what a connection string says, plus the
// SQLite VFS to open it with (empty: the default one; tests install their own).
struct ConnectionSettings {
  // Writers wait this long for the write lock before giving up; long enough for
  // any request's transaction, short enough that a stuck writer shows.
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{30'000};

  std::string dataSource;
  OpenMode mode = OpenMode::ReadWriteCreate;
  std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout;
  bool recursiveTriggers = false;
  std::string vfs;
};

// Reads "Data Source=path;Foreign Keys=True" and the related keywords
// (case-insensitive, spaces optional, values optionally quoted with ' or ").
// Throws std::invalid_argument with a message naming the keyword for an
// unknown keyword, a bad value, a missing data source, a password (not
// supported) or "Foreign Keys=False" (the schema's delete rules need them).
ConnectionSettings ParseConnectionString(std::string_view text);

}  // namespace web::db
