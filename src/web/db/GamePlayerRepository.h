#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "web/db/GamePlayerEntity.h"
#include "web/db/UnitOfWork.h"

namespace web::db {

// The players the server has met (table GamePlayers). GUIDs are texts in the
// stored form (lower-case, hyphenated) and compare exactly.
class IGamePlayerRepository {
 public:
  virtual ~IGamePlayerRepository() = default;
  virtual std::int32_t GetCountAsync() = 0;
  // One page in the filter's order. The caller keeps limit in 1..200 and
  // offset >= 0; a filter list that is an empty JSON array matches nobody.
  virtual std::vector<GamePlayerEntity> GetFilteredAsync(const GamePlayerFilter& filter,
                                                         std::int32_t offset,
                                                         std::int32_t limit) = 0;
  virtual std::optional<GamePlayerEntity> GetByUserGuidAsync(const std::string& userGuid) = 0;
  // Counts a join: a new player gets JoinCount 1; a known one JoinCount + 1,
  // LastJoinedAt now, and each given nickname/picture (none keeps the stored one).
  virtual void UpsertAsync(const std::string& userGuid, const std::optional<std::string>& nickname,
                           const std::optional<std::string>& avatarUrl) = 0;
  // Records a contact without a join: a new player gets JoinCount 0; a known
  // one only takes each given nickname/picture.
  virtual void RegisterSeenAsync(const std::string& userGuid,
                                 const std::optional<std::string>& nickname,
                                 const std::optional<std::string>& avatarUrl) = 0;
};

class GamePlayerRepository final : public IGamePlayerRepository {
 public:
  explicit GamePlayerRepository(IUnitOfWork& unitOfWork) : unitOfWork_(unitOfWork) {}

  std::int32_t GetCountAsync() override;
  std::vector<GamePlayerEntity> GetFilteredAsync(const GamePlayerFilter& filter,
                                                 std::int32_t offset, std::int32_t limit) override;
  // The LIKE pattern (escape character backslash) that finds `search` as a
  // literal substring: "\" "%" "_" escaped, "%" around. None stays none.
  static std::optional<std::string> BuildSearchPattern(const std::optional<std::string>& search);
  std::optional<GamePlayerEntity> GetByUserGuidAsync(const std::string& userGuid) override;
  void UpsertAsync(const std::string& userGuid, const std::optional<std::string>& nickname,
                   const std::optional<std::string>& avatarUrl) override;
  void RegisterSeenAsync(const std::string& userGuid, const std::optional<std::string>& nickname,
                         const std::optional<std::string>& avatarUrl) override;

 private:
  IUnitOfWork& unitOfWork_;
};

}  // namespace web::db
