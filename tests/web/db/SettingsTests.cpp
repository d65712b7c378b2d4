/*
 * Covers settings from their typed keys down to the stored text. A key owns its name, its default
 * and the rules for parsing, while the repository stores text without judging it. The typed
 * GetAsync joins the two: it reads the text by name and lets the key parse it, falling back to the
 * default.
 */
#include <gtest/gtest.h>

#include "TestDatabase.h"
#include "web/db/SettingKeys.h"
#include "web/db/SettingsRepository.h"

namespace web::db {
namespace {

// Comparing addresses shows that Find hands out the catalogue's own object and not a copy. Names
// are case-sensitive, unlike the boolean texts below.
TEST(SettingKeys, FindReturnsTheCatalogueKeyForItsExactName) {
  EXPECT_EQ(SettingKeys::Find("whitelist.enforced"), &SettingKeys::WhitelistEnforced());
  EXPECT_EQ(SettingKeys::Find("Whitelist.Enforced"), nullptr);
  EXPECT_EQ(SettingKeys::Find(""), nullptr);
  EXPECT_EQ(SettingKeys::WhitelistEnforced().Name, "whitelist.enforced");
  EXPECT_FALSE(SettingKeys::WhitelistEnforced().Default);
}

TEST(SettingKeys, BooleanTextsAndTheirFallback) {
  const auto& key = SettingKeys::WhitelistEnforced();
  struct Case {
    std::string text;
    bool valid;
    bool parsed;
  };
  // Case, surrounding blanks and trailing NUL characters are ignored, but inner blanks are not.
  // The explicit length 7 keeps the two NULs, which construction from a plain literal would cut
  // off.
  for (const Case& c : std::vector<Case>{{"true", true, true},
                                         {"TRUE", true, true},
                                         {"  true \t", true, true},
                                         {std::string("false\0\0", 7), true, false},
                                         {"False", true, false},
                                         {"yes", false, false},
                                         {"1", false, false},
                                         {"", false, false},
                                         {"tru e", false, false}}) {
    EXPECT_EQ(key.IsValid(c.text), c.valid) << c.text;
    EXPECT_EQ(key.Parse(c.text), c.parsed) << c.text;
  }
  EXPECT_EQ(key.Format(true), "true");
  EXPECT_EQ(key.Format(false), "false");
  // The catalogue key defaults to false, so a failed parse looks the same as a parsed "false". A
  // key that defaults to true tells them apart.
  auto onByDefault = SettingKeys::Bool("x", true);
  EXPECT_TRUE(onByDefault->Parse("garbage"));
}

TEST(SettingsRepository, TypedReadWithDefaultsAndTextStoredAsGiven) {
  testing::TestDatabase db;
  UnitOfWork uow(db.Settings());
  SettingsRepository settings(uow);
  // With no row stored, the typed read gives the default while the read by name gives no value.
  EXPECT_FALSE(GetAsync(settings, SettingKeys::WhitelistEnforced()));
  EXPECT_FALSE(settings.GetAsync("whitelist.enforced"));

  settings.SetAsync("whitelist.enforced", " TRUE ");
  EXPECT_TRUE(GetAsync(settings, SettingKeys::WhitelistEnforced()));
  auto firstUpdate = db.Cli("SELECT UpdatedAt FROM Settings");
  // datetime('now') shows whole seconds, so without this step both writes could carry the same
  // UpdatedAt.
  testing::SteppedClockVfs::Instance().Advance(std::chrono::seconds(2));
  // "yes" is no valid boolean, yet it is stored unchanged, and the typed read falls back to false.
  settings.SetAsync("whitelist.enforced", "yes");
  EXPECT_FALSE(GetAsync(settings, SettingKeys::WhitelistEnforced()));
  EXPECT_EQ(db.Cli("SELECT Key, Value FROM Settings"), "whitelist.enforced|yes");
  EXPECT_NE(db.Cli("SELECT UpdatedAt FROM Settings"), firstUpdate);
}

}  // namespace
}  // namespace web::db
