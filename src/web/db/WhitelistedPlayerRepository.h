#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/db/UnitOfWork.h"

namespace web::db {

// The whitelist (table WhitelistedPlayers), at most one entry per GUID text.
class IWhitelistedPlayerRepository {
 public:
  virtual ~IWhitelistedPlayerRepository() = default;
  virtual bool IsWhitelistedAsync(const std::string& userGuid) = 0;
  virtual std::int32_t GetCountAsync() = 0;
  // Those of `userGuids` on the whitelist; no statement for none.
  virtual std::set<std::string> GetGuidsAsync(const std::vector<std::string>& userGuids) = 0;
  virtual std::set<std::string> GetAllGuidsAsync() = 0;
  // False, and the existing entry untouched, when the player is listed already.
  virtual bool AddAsync(const std::string& userGuid, std::optional<std::int64_t> addedByUserId,
                        const std::optional<std::string>& notes) = 0;
  virtual bool RemoveAsync(const std::string& userGuid) = 0;
};

class WhitelistedPlayerRepository final : public IWhitelistedPlayerRepository {
 public:
  explicit WhitelistedPlayerRepository(IUnitOfWork& unitOfWork) : unitOfWork_(unitOfWork) {}

  bool IsWhitelistedAsync(const std::string& userGuid) override;
  std::int32_t GetCountAsync() override;
  std::set<std::string> GetGuidsAsync(const std::vector<std::string>& userGuids) override;
  std::set<std::string> GetAllGuidsAsync() override;
  bool AddAsync(const std::string& userGuid, std::optional<std::int64_t> addedByUserId,
                const std::optional<std::string>& notes) override;
  bool RemoveAsync(const std::string& userGuid) override;

 private:
  IUnitOfWork& unitOfWork_;
};

}  // namespace web::db
