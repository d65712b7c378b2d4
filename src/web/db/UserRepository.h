#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/db/UnitOfWork.h"
#include "web/db/UserEntity.h"

namespace web::db {

// The admin-panel users (table Users). Subject ids are GUID texts in the stored
// form (lower-case, hyphenated) and compare exactly. Calls run synchronously on
// the request's thread; the names keep the design's Async suffix.
class IUserRepository {
 public:
  virtual ~IUserRepository() = default;
  virtual std::vector<UserEntity> GetAllAsync() = 0;
  virtual std::optional<UserEntity> GetByIdAsync(std::int64_t id) = 0;
  virtual std::optional<UserEntity> GetBySubjectIdAsync(const std::string& subjectId) = 0;
  // LastLoginAt is now. Throws on a SubjectId that already exists.
  virtual std::int64_t InsertAsync(const std::string& subjectId, const std::string& username,
                                   const std::optional<std::string>& avatarUrl,
                                   bool isSuperuser) = 0;
  // A user that has not signed in yet: LastLoginAt is MinDbTime(), not a superuser.
  virtual std::int64_t InsertPlaceholderAsync(const std::string& subjectId,
                                              const std::string& username,
                                              const std::optional<std::string>& avatarUrl) = 0;
  // Sets name, picture (none clears it) and LastLoginAt = now.
  virtual void UpdateLoginAsync(const std::string& subjectId, const std::string& username,
                                const std::optional<std::string>& avatarUrl) = 0;
  // None when the user does not exist.
  virtual std::optional<std::string> GetSecurityStampAsync(std::int64_t id) = 0;
  // A new stamp; the user's sessions are checked at their next request (see
  // UserChanges), as they are after DeleteAsync.
  virtual void UpdateSecurityStampAsync(std::int64_t id) = 0;
  virtual void UpdateSuperuserAsync(std::int64_t id, bool isSuperuser) = 0;
  // Never deletes a superuser; true when a row was deleted.
  virtual bool DeleteAsync(std::int64_t id) = 0;
  // Those of `subjectIds` whose user is a superuser or holds "users.manage".
  virtual std::set<std::string> GetAdminSubjectIdsAsync(
      const std::vector<std::string>& subjectIds) = 0;
};

class UserRepository final : public IUserRepository {
 public:
  explicit UserRepository(IUnitOfWork& unitOfWork) : unitOfWork_(unitOfWork) {}

  std::vector<UserEntity> GetAllAsync() override;
  std::optional<UserEntity> GetByIdAsync(std::int64_t id) override;
  std::optional<UserEntity> GetBySubjectIdAsync(const std::string& subjectId) override;
  std::int64_t InsertAsync(const std::string& subjectId, const std::string& username,
                           const std::optional<std::string>& avatarUrl, bool isSuperuser) override;
  std::int64_t InsertPlaceholderAsync(const std::string& subjectId, const std::string& username,
                                      const std::optional<std::string>& avatarUrl) override;
  void UpdateLoginAsync(const std::string& subjectId, const std::string& username,
                        const std::optional<std::string>& avatarUrl) override;
  std::optional<std::string> GetSecurityStampAsync(std::int64_t id) override;
  void UpdateSecurityStampAsync(std::int64_t id) override;
  void UpdateSuperuserAsync(std::int64_t id, bool isSuperuser) override;
  bool DeleteAsync(std::int64_t id) override;
  std::set<std::string> GetAdminSubjectIdsAsync(
      const std::vector<std::string>& subjectIds) override;

 private:
  IUnitOfWork& unitOfWork_;
};

}  // namespace web::db
