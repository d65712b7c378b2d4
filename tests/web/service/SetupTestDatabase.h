#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "web/db/UnitOfWork.h"

namespace web::service::testing {

// A migrated database file in its own temp folder, removed afterwards.
class SignInTestDatabase {
 public:
  SignInTestDatabase();
  ~SignInTestDatabase();
  SignInTestDatabase(const SignInTestDatabase&) = delete;
  SignInTestDatabase& operator=(const SignInTestDatabase&) = delete;

  const std::filesystem::path& File() const { return file_; }
  std::string ConnectionString() const;
  std::unique_ptr<web::db::UnitOfWork> Open() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace web::service::testing
