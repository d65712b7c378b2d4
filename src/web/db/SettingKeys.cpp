/*
 * Builds the process-wide catalogue of settings on first use and answers lookups from it, either
 * through a typed accessor or by name. Both routes reach the same key object, so keys can be
 * compared by address. Boolean keys share one text reader between their Parse and their validator,
 * so a text the validator rejects is one that Parse turns into the default.
 */
#include "web/db/SettingKeys.h"

#include <cctype>
#include <map>
#include <vector>

namespace web::db {
namespace {

// The cast matters: std::isspace is undefined for a negative char, which bytes above 127 can be.
bool IsPadding(char c) { return c == '\0' || std::isspace(static_cast<unsigned char>(c)); }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct Catalogue {
  std::unique_ptr<SettingKey<bool>> whitelistEnforced =
      SettingKeys::Bool("whitelist.enforced", false);
  // Views into the keys owned above; std::less<> lets Find search with a string_view without
  // building a string.
  std::map<std::string, const SettingKeyBase*, std::less<>> byName;

  Catalogue() {
    for (const SettingKeyBase* key : std::vector<const SettingKeyBase*>{whitelistEnforced.get()}) {
      byName.emplace(key->Name, key);
    }
  }
};

const Catalogue& TheCatalogue() {
  static const Catalogue catalogue;
  return catalogue;
}

}  // namespace

// Leaves `value` untouched on failure. " TRUE\n" gives true, while "1" and blank text are refused.
bool TryParseBooleanText(std::string_view text, bool& value) {
  while (!text.empty() && IsPadding(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsPadding(text.back())) text.remove_suffix(1);
  if (EqualsIgnoreCase(text, "true")) {
    value = true;
    return true;
  }
  if (EqualsIgnoreCase(text, "false")) {
    value = false;
    return true;
  }
  return false;
}

const SettingKey<bool>& SettingKeys::WhitelistEnforced() {
  return *TheCatalogue().whitelistEnforced;
}

const SettingKeyBase* SettingKeys::Find(std::string_view name) {
  const auto& byName = TheCatalogue().byName;
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

std::unique_ptr<SettingKey<bool>> SettingKeys::Bool(std::string name, bool defaultValue) {
  return std::make_unique<SettingKey<bool>>(
      std::move(name), defaultValue,
      [defaultValue](std::string_view text) {
        bool value = false;
        // With a default of true, "False" still gives false but "yes" gives true.
        return TryParseBooleanText(text, value) ? value : defaultValue;
      },
      [](const bool& value) { return std::string(value ? "true" : "false"); },
      [](std::string_view text) {
        bool value = false;
        return TryParseBooleanText(text, value);
      });
}

}  // namespace web::db
