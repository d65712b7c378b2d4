/*
 * Reads and upserts setting texts through SqlCommand, which runs a write in its own transaction
 * when the unit of work holds none.
 */
#include "web/db/SettingsRepository.h"

#include "web/db/SqlCommand.h"

namespace web::db {
namespace {

constexpr const char* kGet = "SELECT Value FROM Settings WHERE Key = @Key";
// @Value appears twice but counts as one parameter, so the two-member record matches.
constexpr const char* kSet =
    "INSERT INTO Settings (Key, Value)\r\n"
    "VALUES (@Key, @Value)\r\n"
    "ON CONFLICT(Key) DO UPDATE SET\r\n"
    "    Value = @Value,\r\n"
    "    UpdatedAt = datetime('now')";

}  // namespace

std::optional<std::string> SettingsRepository::GetAsync(const std::string& key) {
  return SqlCommand(unitOfWork_).QueryFirstText(kGet, params::SettingKeyParams{key});
}

void SettingsRepository::SetAsync(const std::string& key, const std::string& value) {
  SqlCommand(unitOfWork_).Execute(kSet, params::SettingValueParams{key, value});
}

}  // namespace web::db
