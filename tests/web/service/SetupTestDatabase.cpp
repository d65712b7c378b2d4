/*
 * Creates a database file in a temp folder of its own, runs the embedded migrations on it in the
 * constructor and deletes the folder in the destructor. Each Open gives a new unit of work on that
 * same file.
 */
#include "SetupTestDatabase.h"

#include "platform/crypto/Bytes.h"
#include "platform/crypto/Random.h"
#include "platform/logging/Logger.h"
#include "web/db/ConnectionString.h"
#include "web/db/MigrationRunner.h"

namespace web::service::testing {

SignInTestDatabase::SignInTestDatabase() {
  // Eight random bytes make 16 hex digits, so tests running side by side do not share a folder.
  folder_ = std::filesystem::temp_directory_path() /
            ("signin-" + platform::crypto::ToHex(platform::crypto::RandomBytes(8)));
  std::filesystem::create_directories(folder_);
  file_ = folder_ / "admin.db";
  // Needs file_ to be set, since Open reads it through ConnectionString.
  auto unitOfWork = Open();
  web::db::MigrationRunner runner(unitOfWork->Connection(),
                                  platform::logging::Logger("SignInTestDatabase"));
  runner.Upgrade(web::db::EmbeddedMigrationScripts());
}

SignInTestDatabase::~SignInTestDatabase() {
  // The overload with an error code does not report a failed removal by throwing, which in a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string SignInTestDatabase::ConnectionString() const { return "Data Source=" + file_.string(); }

std::unique_ptr<web::db::UnitOfWork> SignInTestDatabase::Open() const {
  return std::make_unique<web::db::UnitOfWork>(web::db::ParseConnectionString(ConnectionString()));
}

}  // namespace web::service::testing
