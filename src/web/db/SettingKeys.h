#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "web/db/SettingKey.h"

namespace web::db {

// The catalogue of known settings, built once and shared by all threads.
class SettingKeys {
 public:
  // "whitelist.enforced", boolean, default false.
  static const SettingKey<bool>& WhitelistEnforced();

  // The key of exactly this name (case-sensitive), or nullptr.
  static const SettingKeyBase* Find(std::string_view name);

  // A boolean key: Parse reads boolean texts (default otherwise), Format writes
  // "true"/"false", the validator accepts boolean texts.
  static std::unique_ptr<SettingKey<bool>> Bool(std::string name, bool defaultValue);
};

}  // namespace web::db
