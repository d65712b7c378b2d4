#pragma once

#include <vector>

namespace web::db {

// One migration script compiled into the executable: its file name without the
// extension ("001_CreateUsersTable") and its SQL text.
struct EmbeddedMigration {
  const char* name;
  const char* sql;
};

// Every script of migrations/, in file-name order. Defined by the source that
// the build generates from the folder.
const std::vector<EmbeddedMigration>& EmbeddedMigrations();

}  // namespace web::db
