/*
 * Gives each test its own database: the constructor makes a uniquely named temp folder and
 * migrates data/web.db inside it, NewUnitOfWork opens that file with foreign keys on, and the
 * destructor deletes the folder with everything in it.
 */
#include "AdminTestSupport.h"

#include <unistd.h>

#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/logging/Logger.h"
#include "web/db/ConnectionString.h"
#include "web/db/MigrationRunner.h"

namespace web::service::admin_testing {

AdminTestDatabase::AdminTestDatabase() {
  std::random_device device;
  std::mt19937_64 random(device());
  for (int attempt = 0; attempt < 100 && folder_.empty(); ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     fmt::format("web_admin_test_{}_{:x}", ::getpid(), random());
    // False means that the name already exists, so another is drawn, up to 100 times; other
    // failures throw.
    if (std::filesystem::create_directory(candidate)) folder_ = candidate;
  }
  if (folder_.empty()) throw std::runtime_error("Could not create a temp folder");
  file_ = folder_ / "data" / "web.db";
  std::filesystem::create_directories(file_.parent_path());
  web::db::RunMigrations("Data Source=" + file_.string() + ";Foreign Keys=True", folder_,
                         platform::logging::Logger("test"));
}

AdminTestDatabase::~AdminTestDatabase() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::unique_ptr<web::db::UnitOfWork> AdminTestDatabase::NewUnitOfWork() const {
  return std::make_unique<web::db::UnitOfWork>(
      web::db::ParseConnectionString("Data Source=" + file_.string() + ";Foreign Keys=True"));
}

}  // namespace web::service::admin_testing
