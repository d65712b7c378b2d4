#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "web/db/DbTime.h"
#include "web/db/UnitOfWork.h"

namespace web::db {

// Bans (table BannedPlayers). A ban is active while ExpiresAt is none or later
// than SQLite's current UTC time; expired rows stay and count as not banned.
class IBannedPlayerRepository {
 public:
  virtual ~IBannedPlayerRepository() = default;
  virtual bool IsBannedAsync(const std::string& userGuid) = 0;
  virtual std::int32_t GetActiveCountAsync() = 0;
  // Those of `userGuids` that are actively banned; no statement for none.
  virtual std::set<std::string> GetActiveGuidsAsync(const std::vector<std::string>& userGuids) = 0;
  virtual std::set<std::string> GetAllActiveGuidsAsync() = 0;
  // Inserts, or overwrites the player's row (BannedAt now, the other values as
  // given, none included). True when a row was written.
  virtual bool BanAsync(const std::string& userGuid, std::optional<std::int64_t> bannedByUserId,
                        const std::optional<std::string>& reason,
                        std::optional<DbTime> expiresAt) = 0;
  virtual bool UnbanAsync(const std::string& userGuid) = 0;
};

class BannedPlayerRepository final : public IBannedPlayerRepository {
 public:
  explicit BannedPlayerRepository(IUnitOfWork& unitOfWork) : unitOfWork_(unitOfWork) {}

  bool IsBannedAsync(const std::string& userGuid) override;
  std::int32_t GetActiveCountAsync() override;
  std::set<std::string> GetActiveGuidsAsync(const std::vector<std::string>& userGuids) override;
  std::set<std::string> GetAllActiveGuidsAsync() override;
  bool BanAsync(const std::string& userGuid, std::optional<std::int64_t> bannedByUserId,
                const std::optional<std::string>& reason, std::optional<DbTime> expiresAt) override;
  bool UnbanAsync(const std::string& userGuid) override;

 private:
  IUnitOfWork& unitOfWork_;
};

}  // namespace web::db
