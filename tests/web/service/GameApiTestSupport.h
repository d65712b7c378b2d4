/*
 * Gives the web service tests a private folder on disk, a migrated SQLite database inside it, and
 * a request that already carries a user. BaseFolder goes first, because MigratedDatabase derives
 * its connection string from that path. The folder must outlive the unit of work opened in it,
 * since its destructor deletes the whole tree. TicketRequest stands apart: it fills in the claims
 * directly, so no token is parsed.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/http/ClaimsPrincipal.h"
#include "platform/http/Request.h"
#include "platform/io/Guid.h"
#include "platform/logging/Logger.h"
#include "web/db/ConnectionString.h"
#include "web/db/MigrationRunner.h"
#include "web/db/UnitOfWork.h"
#include "web/host/WebOptions.h"

namespace web::service::testing {

// A fresh folder standing in for the application base folder.
class BaseFolder {
 public:
  BaseFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("gameapi-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so an earlier run may have left a folder of the same name.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~BaseFolder() {
    // The error_code overload keeps a failed delete from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BaseFolder(const BaseFolder&) = delete;
  BaseFolder& operator=(const BaseFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A migrated SQLite file in the base folder's "data" folder.
inline std::unique_ptr<web::db::UnitOfWork> MigratedDatabase(const std::filesystem::path& base) {
  const std::string connection = host::DefaultConnectionString(base);
  web::db::RunMigrations(connection, base, platform::logging::Logger("test"));
  return std::make_unique<web::db::UnitOfWork>(web::db::ParseConnectionString(connection));
}

// A request carrying a game ticket's claims.
inline platform::http::Request TicketRequest(const std::optional<platform::io::Guid>& sub,
                                             const std::optional<std::string>& name = "Ann") {
  platform::http::Request request;
  platform::http::ClaimsIdentity identity("GameTicket");
  // Passing nullopt leaves the claim out altogether, which differs from an empty value.
  if (sub) identity.AddClaim({"sub", sub->ToString()});
  if (name) identity.AddClaim({"name", *name});
  identity.AddClaim({"scope", "gameserver:connect"});
  request.user = platform::http::ClaimsPrincipal(std::move(identity));
  return request;
}

}  // namespace web::service::testing
