#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "web/db/UnitOfWork.h"

namespace web::db {

// The users' permissions (table UserPermissions). Names are not checked here.
class IPermissionRepository {
 public:
  virtual ~IPermissionRepository() = default;
  virtual std::vector<std::string> GetPermissionsAsync(std::int64_t userId) = 0;
  // Every user with at least one permission, mapped to its names.
  virtual std::map<std::int64_t, std::vector<std::string>> GetAllPermissionsGroupedAsync() = 0;
  // Some user is a superuser or some permission row is "users.manage".
  virtual bool HasAnyAdminAsync() = 0;
  // Replaces the user's permissions; a name given twice is stored once. Begins
  // no transaction: atomic only inside the caller's.
  virtual void SetPermissionsAsync(std::int64_t userId,
                                   const std::vector<std::string>& permissions) = 0;
  // Adds the name unless the user holds it already.
  virtual void AddPermissionAsync(std::int64_t userId, const std::string& permission) = 0;
};

class PermissionRepository final : public IPermissionRepository {
 public:
  explicit PermissionRepository(IUnitOfWork& unitOfWork) : unitOfWork_(unitOfWork) {}

  std::vector<std::string> GetPermissionsAsync(std::int64_t userId) override;
  std::map<std::int64_t, std::vector<std::string>> GetAllPermissionsGroupedAsync() override;
  bool HasAnyAdminAsync() override;
  void SetPermissionsAsync(std::int64_t userId,
                           const std::vector<std::string>& permissions) override;
  void AddPermissionAsync(std::int64_t userId, const std::string& permission) override;

 private:
  IUnitOfWork& unitOfWork_;
};

}  // namespace web::db
