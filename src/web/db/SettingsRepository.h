#pragma once

#include <optional>
#include <string>

#include "web/db/SettingKey.h"
#include "web/db/UnitOfWork.h"

namespace web::db {

// Server settings as stored text (table Settings), read fresh at every use.
class ISettingsRepository {
 public:
  virtual ~ISettingsRepository() = default;
  // The stored text, or none when the key has no row.
  virtual std::optional<std::string> GetAsync(const std::string& key) = 0;
  // Stores `value` as given: inserts the row, or replaces Value and UpdatedAt.
  virtual void SetAsync(const std::string& key, const std::string& value) = 0;
};

class SettingsRepository final : public ISettingsRepository {
 public:
  explicit SettingsRepository(IUnitOfWork& unitOfWork) : unitOfWork_(unitOfWork) {}

  std::optional<std::string> GetAsync(const std::string& key) override;
  void SetAsync(const std::string& key, const std::string& value) override;

 private:
  IUnitOfWork& unitOfWork_;
};

// The typed read: the key's default without a row, else the key's Parse of the
// stored text (which itself falls back to the default).
template <class T>
T GetAsync(ISettingsRepository& repository, const SettingKey<T>& key) {
  auto stored = repository.GetAsync(key.Name);
  if (!stored) return key.Default;
  return key.Parse(*stored);
}

}  // namespace web::db
